#include "installer/features.hpp"

#include "installer/session.hpp"
#include "installer/step_ops.hpp"

namespace tandaru::installer {

// Placeholders until the feature selection lands.
Status configure_features(Session& s) { return not_available_yet("configure_features")(s); }
void set_modes_from_env(Session&, const EnvValues&) {}
Status apply_existing_details(Session&, const EnvValues&) { return {}; }

}  // namespace tandaru::installer
