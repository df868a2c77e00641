/*
 * Drives a Terminal through prompts, fill operations and menus with scripted input and compares
 * the text it writes. The local Fixture supplies a string stream as the shared line reader and, on
 * request, a FakeConsole for no-echo secrets and raw key reads. Menus use arrow keys when console,
 * colour and raw mode come together, and otherwise ask for numbers from the stream. A user's stop
 * comes back as kStoppedByUser, while a device error keeps its own message. The last tests cover
 * where piped input ran out and the assume-yes mode.
 */
#include "installer/core/terminal.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "unit/installer/fake_console.hpp"

namespace tandaru::installer {
namespace {

using term::Console;
using term::kEndOfInput;
using testing::FakeConsole;

constexpr const char* kUp = "\033[A";
constexpr const char* kDown = "\033[B";
constexpr const char* kRight = "\033[C";

// The streams are declared before term, so they are built first and outlive the Terminal that is
// given them.
struct Fixture {
  std::ostringstream out;
  std::istringstream in;
  // Borrowed pointer to the console handed over to term; null when no console was asked for.
  FakeConsole* console = nullptr;
  std::unique_ptr<Terminal> term;

  Fixture(const std::string& input, bool color, bool with_console) : in(input) {
    std::unique_ptr<Console> c;
    if (with_console) {
      auto fake = std::make_unique<FakeConsole>();
      console = fake.get();
      c = std::move(fake);
    }
    term = std::make_unique<Terminal>(out, in, color, std::move(c));
  }
};

TEST(TermColor, OutputHelpersPaintOnlyWithColour) {
  Fixture on("", true, false);
  on.term->warnf("w {}\n", 1);
  on.term->infof("i\n");
  on.term->successf("s\n");
  on.term->print_error(Error("boom"));
  // The format helpers keep the text's line feed inside the colour, while print_error resets the
  // colour first and then adds its own line feed.
  EXPECT_EQ(on.out.str(),
            "\033[33mw "
            "1\n\033[0m\033[36mi\n\033[0m\033[32ms\n\033[0m\033[31mboom\033[0m\n");

  Fixture off("", false, false);
  off.term->warnf("w {}\n", 1);
  off.term->print_error(Error("boom"));
  EXPECT_EQ(off.out.str(), "w 1\nboom\n");
}

// End of input counts as a stop only when nothing but white space came before it: abc without a
// line feed is an answer, two blanks are not. A lone line feed is a valid empty answer.
TEST(TermPrompt, InputTrimsAndHandlesEndOfInput) {
  struct Case {
    std::string input;
    std::optional<std::string> want;  // nullopt: stopped by user
  } cases[] = {
      {"  hello world \n", "hello world"},
      {"abc", "abc"},        // last line without a line feed
      {"", std::nullopt},    // nothing typed
      {"  ", std::nullopt},  // blank partial line
      {"\n", ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.input, false, false);
    auto r = f.term->prompt_input("Host");
    EXPECT_EQ(f.out.str(), "Host: ");
    if (c.want) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_TRUE(r.error().is(kStoppedByUser));
      EXPECT_EQ(r.error().message(), "stopped by user");
    }
  }
}

TEST(TermPrompt, TypedAheadLinesFeedLaterPromptsAndRequiredAsksAgain) {
  // A takes the first line. B refuses the empty line and the blank one, which trims to nothing,
  // and accepts second; C finds the input used up.
  Fixture f("first\n\n  \nsecond\n", false, false);
  EXPECT_EQ(*f.term->prompt_input("A"), "first");
  EXPECT_EQ(*f.term->prompt_required("B"), "second");
  EXPECT_EQ(f.out.str(), "A: B: Value cannot be empty.\nB: Value cannot be empty.\nB: ");
  auto r = f.term->prompt_required("C");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kStoppedByUser));
}

TEST(TermPrompt, PasswordFromPipeOrConsole) {
  // Piped input: the secret comes from the shared reader, and a line feed
  // follows.
  Fixture piped(" s3cret \nnext\n", false, false);
  EXPECT_EQ(*piped.term->prompt_password("Password"), "s3cret");
  EXPECT_EQ(*piped.term->prompt_input("Then"), "next");
  EXPECT_EQ(piped.out.str(), "Password: \nThen: ");

  Fixture piped_eof("", false, false);
  auto eof = piped_eof.term->prompt_password("Password");
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(kStoppedByUser));

  // Console: the no-echo read, not the shared reader.
  Fixture tty("typed-ahead\n", true, true);
  // The stream already holds a line, so getting pw proves that the secret came from the console,
  // and that line is still there for the next prompt.
  tty.console->secrets.push_back(std::string(" pw "));
  EXPECT_EQ(*tty.term->prompt_password("Password"), "pw");
  EXPECT_EQ(*tty.term->prompt_input("Then"), "typed-ahead");
  // The secrets queue is empty by now, and the console's end of input turns into a stop; the io
  // failure below must come through with its own message.
  auto end = tty.term->prompt_password("Password");
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(kStoppedByUser));
  tty.console->secrets.push_back(Error("io failure"));
  auto other = tty.term->prompt_password("Password");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().is(kStoppedByUser));
  EXPECT_EQ(other.error().message(), "io failure");
}

// No value of .env may hold a line break: a typed answer with a CR or NUL
// inside is refused and the same question comes again (a trailing CR, as a
// CRLF line ends, is only white space).
TEST(TermPrompt, AnswersWithALineBreakAreAskedAgain) {
  const std::string again = "Value cannot contain a line break.\n";
  // The NUL is added as a character, since a literal passed as a C string would end there. Of the
  // three lines, the first two are refused and the third trims to ok.
  Fixture line(std::string("a\rb\nx") + '\0' + "y\n ok \r\n", false, false);
  EXPECT_EQ(*line.term->prompt_input("Host"), "ok");
  EXPECT_EQ(line.out.str(), "Host: " + again + "Host: " + again + "Host: ");

  Fixture piped("p\rw\ns3cret\n", false, false);
  EXPECT_EQ(*piped.term->prompt_password("Password"), "s3cret");
  EXPECT_EQ(piped.out.str(), "Password: \n" + again + "Password: \n");

  Fixture tty("", false, true);
  // The explicit length of 3 keeps the NUL and the w; without it the string would be just p, with
  // nothing to refuse.
  tty.console->secrets.push_back(std::string("p\0w", 3));
  tty.console->secrets.push_back(std::string("pw"));
  EXPECT_EQ(*tty.term->prompt_password("Password"), "pw");
  EXPECT_EQ(tty.out.str(), "Password: \n" + again + "Password: \n");

  // Refused at the end of input: the user stopped.
  Fixture last("a\rb", false, false);
  std::string value;
  auto r = last.term->fill_required(value, "Host");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kStoppedByUser));
}

// A preset value wins in all four operations: nothing is printed, and the waiting x is ignored.
// With no preset they differ on an empty answer: required asks again, default takes 5432, secret
// fails with the label in its message, and optional stays empty. End of input is a stop even where
// a default exists, and the value is left empty.
TEST(TermPrompt, FillOperations) {
  enum class Op { kRequired, kDefault, kSecret, kOptional };
  struct Case {
    Op op;
    std::string preset;
    std::string input;
    std::string want_value;
    std::string want_out;
    std::string want_error;
  } cases[] = {
      {Op::kRequired, "set", "x\n", "set", "", ""},
      {Op::kDefault, "set", "x\n", "set", "", ""},
      {Op::kSecret, "set", "x\n", "set", "", ""},
      {Op::kOptional, "set", "x\n", "set", "", ""},
      {Op::kRequired, "", "\nv\n", "v", "Port: Value cannot be empty.\nPort: ", ""},
      {Op::kDefault, "", "\n", "5432", "Port (enter for 5432): ", ""},
      {Op::kDefault, "", "6543\n", "6543", "Port (enter for 5432): ", ""},
      {Op::kSecret, "", "pw\n", "pw", "Port: \n", ""},
      {Op::kSecret, "", "\n", "", "Port: \n", "Port cannot be empty"},
      {Op::kOptional, "", "\n", "", "Port (enter for none): ", ""},
      {Op::kOptional, "", "9\n", "9", "Port (enter for none): ", ""},
      {Op::kDefault, "", "", "", "Port (enter for 5432): ", "stopped by user"},
  };
  for (const auto& c : cases) {
    Fixture f(c.input, false, false);
    std::string value = c.preset;
    Status st;
    switch (c.op) {
      case Op::kRequired:
        st = f.term->fill_required(value, "Port");
        break;
      case Op::kDefault:
        st = f.term->fill_with_default(value, "Port", "5432");
        break;
      case Op::kSecret:
        st = f.term->fill_secret(value, "Port");
        break;
      case Op::kOptional:
        st = f.term->fill_optional(value, "Port");
        break;
    }
    SCOPED_TRACE(c.input + "|" + c.preset);
    EXPECT_EQ(value, c.want_value);
    EXPECT_EQ(f.out.str(), c.want_out);
    EXPECT_EQ(st ? "" : st.error().message(), c.want_error);
  }
}

// Choices are typed from 1 but returned from 0, so 3 yields 2 and a bare Enter yields 0. In the
// fourth case 0, 4, abc and -1 are each refused before 2 yields 1. A refused 9 with nothing behind
// it ends as a stop.
TEST(TermMenu, NumberedFallbackRejectsInvalidChoices) {
  struct Case {
    std::string input;
    int want;  // -1: stopped by user
    int invalid;
  } cases[] = {
      {"\n", 0, 0}, {"2\n", 1, 0}, {" 3 \n", 2, 0}, {"0\n4\nabc\n-1\n2\n", 1, 4}, {"9\n", -1, 1}, {"", -1, 0},
  };
  for (const auto& c : cases) {
    Fixture f(c.input, false, false);
    auto r = f.term->select_option_fallback("Pick one", {"a", "b", "c"});
    SCOPED_TRACE(c.input);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kStoppedByUser));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
    }
    std::string out = f.out.str();
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check that allows repeated prompts to follow.
    EXPECT_EQ(out.rfind("Pick one\n  1. a\n  2. b\n  3. c\nChoose 1-3 (enter for 1): ", 0), 0u) << out;
    size_t n = 0;
    for (size_t p = out.find("Invalid choice.\n"); p != std::string::npos; p = out.find("Invalid choice.\n", p + 1))
      ++n;
    EXPECT_EQ(static_cast<int>(n), c.invalid);
  }
}

// The stream holds 2 and the console holds Enter, so the result shows which form ran: the arrow
// menu returns the first row, 0, and the numbered one returns 1. Taking away colour, console or
// raw mode in turn must each lead to the numbered form.
TEST(TermMenu, ArrowFormOnlyWithConsoleColourAndRawMode) {
  struct Case {
    bool color;
    bool with_console;
    bool grant_raw;
    bool arrow;
  } cases[] = {
      {true, true, true, true}, {false, true, true, false}, {true, false, true, false}, {true, true, false, false}};
  for (const auto& c : cases) {
    Fixture f("2\n", c.color, c.with_console);
    if (f.console != nullptr) {
      f.console->grant_raw = c.grant_raw;
      f.console->keys.push_back(std::string("\r"));
    }
    auto r = f.term->select_option("Title", {"a", "b"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.arrow ? 0 : 1);
    EXPECT_EQ(f.out.str().find("pilih dengan panah") != std::string::npos, c.arrow);
    if (f.console != nullptr && c.grant_raw) {
      EXPECT_FALSE(f.console->raw);
    }
  }
}

TEST(TermMenu, ArrowSelectMovesWithoutWrappingAndRedraws) {
  Fixture f("", true, true);
  // Up on the first row stays there but still redraws, the first Down moves to external, x is
  // ignored without a redraw, and the last two Downs stay on the last row. That makes four redraws
  // for the five keys before Enter.
  f.console->keys = {std::string(kUp),   std::string(kDown), std::string("x"),
                     std::string(kDown), std::string(kDown), std::string("\n")};
  auto r = f.term->select_option("Mode", {"local", "external"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(f.console->restores, 1);
  const std::string first = "\033[2K\033[7m\033[1m> local \033[0m\r\n\033[2K  external  \r\n";
  const std::string second = "\033[2K  local  \r\n\033[2K\033[7m\033[1m> external \033[0m\r\n";
  // Moves the cursor up by the number of rows, two here, so that each redraw writes over the old
  // rows and leaves the title alone.
  const std::string redraw = "\033[2A";
  EXPECT_EQ(f.out.str(),
            "\033[1m\033[36mMode\033[0m (pilih dengan panah "
            "atas/bawah, enter untuk memilih)\r\n" +
                first + redraw + first + redraw + second + redraw + second + redraw + second);
}

// In raw mode Ctrl+C arrives as the byte 3 instead of a signal, so the menu has to turn it into a
// stop itself. Each way out, the device error included, must restore the console exactly once.
TEST(TermMenu, ArrowSelectEndsOnCtrlCEndOfInputAndErrorsRestoringTheConsole) {
  struct Case {
    Result<std::string> key;
    bool stopped;
  } cases[] = {{std::string("\x03"), true}, {Error(kEndOfInput), true}, {Error("device gone"), false}};
  for (const auto& c : cases) {
    Fixture f("", true, true);
    f.console->keys.push_back(c.key);
    auto r = f.term->select_option("T", {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is(kStoppedByUser), c.stopped);
    if (!c.stopped) {
      EXPECT_EQ(r.error().message(), "device gone");
    }
    EXPECT_EQ(f.console->restores, 1);
    EXPECT_FALSE(f.console->raw);
  }
}

TEST(TermToggle, ArrowKeysFlipRowsAndOnlyButtonsLeave) {
  bool storage = false;
  bool database = true;
  ToggleRow rows[] = {{"Storage", "local minio", "external S3", &storage},
                      {"DB", "local postgres", "external pg", &database}};
  Fixture f("", true, true);
  // Enter on row 0 flips it; down, space flips row 1; right flips it back;
  // down to Continue, down to Back, down stays; up to Continue; enter.
  f.console->keys = {std::string("\r"),  std::string(kDown), std::string(" "), std::string(kRight), std::string(kDown),
                     std::string(kDown), std::string(kDown), std::string(kUp), std::string(" "),    std::string("\r")};
  auto r = f.term->toggle_menu("Features", {&rows[0], &rows[1]}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ToggleChoice::kContinue);
  EXPECT_TRUE(storage);
  EXPECT_TRUE(database);
  EXPECT_EQ(f.console->restores, 1);
  const std::string out = f.out.str();
  // The first drawing shows the starting flags: storage is local, DB is external and coloured, and
  // DB is padded to the width of Storage so that the colons line up.
  const std::string head =
      "\033[1m\033[36mFeatures\033[0m\r\n"
      "(panah atas/bawah pindah, enter/spasi ganti local<->external, enter di "
      "Continue untuk lanjut)\r\n"
      "\033[2K\033[7m\033[1m> Storage : local minio \033[0m\r\n"
      "\033[2K  DB      : \033[33mexternal pg\033[0m\r\n"
      "\033[2K  Continue\r\n"
      "\033[2K  Back\r\n";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // Ten keys, nine redraws (the final Enter on Continue leaves).
  size_t redraws = 0;
  // Two rows and two buttons make four lines to go back over, so counting this cursor move counts
  // the redraws.
  for (size_t p = out.find("\033[4A"); p != std::string::npos; p = out.find("\033[4A", p + 1)) ++redraws;
  EXPECT_EQ(redraws, 9u);
  EXPECT_NE(out.find("\033[2K\033[7m\033[1m> Back \033[0m\r\n"), std::string::npos);

  // Back, and Ctrl+C.
  Fixture back("", true, true);
  back.console->keys = {std::string(kDown), std::string(kDown), std::string(kDown), std::string("\n")};
  auto b = back.term->toggle_menu("F", {&rows[0], &rows[1]}, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, ToggleChoice::kBack);
  Fixture no_back("", true, true);
  no_back.console->keys = {std::string(kDown), std::string(kDown), std::string(kDown), std::string("\x03")};
  auto s = no_back.term->toggle_menu("F", {&rows[0], &rows[1]}, false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kStoppedByUser));
  EXPECT_EQ(no_back.out.str().find("Back"), std::string::npos);
  EXPECT_EQ(no_back.console->restores, 1);
}

TEST(TermToggle, NumberedFallbackAsksEachRowAndKeepsEarlierAnswers) {
  bool storage = true;
  bool database = false;
  ToggleRow rows[] = {{"Storage", "local", "external", &storage}, {"DB", "local", "external", &database}};
  // Each row becomes its own numbered menu, where 1 sets the flag to false and 2 to true. The
  // title and the Back choice do not appear, Enter stands for 1 even where the flag is true, and a
  // full set of answers ends as Continue.
  Fixture f("1\n2\n", false, false);
  auto r = f.term->toggle_menu("Features", {&rows[0], &rows[1]}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ToggleChoice::kContinue);
  EXPECT_FALSE(storage);
  EXPECT_TRUE(database);
  EXPECT_EQ(f.out.str(),
            "Storage mode:\n  1. local\n  2. external\nChoose 1-2 (enter for 1): "
            "DB mode:\n  1. local\n  2. external\nChoose 1-2 (enter for 1): ");

  // The first answer is stored before the second question is answered, so storage turns from false
  // to true although the menu as a whole fails; database keeps its true from the run above.
  Fixture partial("2\n", false, false);
  auto p = partial.term->toggle_menu("Features", {&rows[0], &rows[1]}, true);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kStoppedByUser));
  EXPECT_TRUE(storage);
  EXPECT_TRUE(database);
}

}  // namespace
}  // namespace tandaru::installer

namespace tandaru::installer {
namespace {

// Where input that is no terminal ran out: the prompt's label, or the
// menu's title for a numbered menu; never for a console, where ending input
// is the user's choice.
TEST(TermInputEnd, RemembersThePromptWhereInputThatIsNoTerminalEnded) {
  struct Case {
    const char* name;
    std::function<Status(Terminal&)> ask;
    std::string want;
  } cases[] = {
      {"input", [](Terminal& t) { return t.prompt_input("Harbor username").error(); }, "Harbor username"},
      {"password", [](Terminal& t) { return t.prompt_password("Harbor password").error(); }, "Harbor password"},
      {"with default",
       [](Terminal& t) {
         std::string v;
         return t.fill_with_default(v, "Port", "5432");
       },
       "Port (enter for 5432)"},
      {"menu",
       [](Terminal& t) {
         return t.select_option("Keycloak provisioning:", {"a", "b"}).error();
       },
       "Keycloak provisioning:"},
      {"toggle rows",
       [](Terminal& t) {
         bool ext = false;
         ToggleRow row{"Storage", "local", "external", &ext};
         return t.toggle_menu("Features", {&row}, false).error();
       },
       "Storage mode:"},
  };
  for (const auto& c : cases) {
    Fixture piped("", false, false);
    Status st = c.ask(*piped.term);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(kStoppedByUser)) << c.name;
    ASSERT_TRUE(piped.term->input_ended_at()) << c.name;
    // The recorded text is the question as printed, so a default is part of it, and a toggle menu
    // reports the row it stopped at instead of its own title.
    EXPECT_EQ(*piped.term->input_ended_at(), c.want) << c.name;
  }
  Fixture answered("x\n", false, false);
  EXPECT_TRUE(answered.term->prompt_input("Name"));
  EXPECT_FALSE(answered.term->input_ended_at());

  // With a console present, the line prompt on the empty stream, the secret read and the menu all
  // fail without recording a place.
  Fixture tty("", true, true);
  EXPECT_FALSE(tty.term->prompt_input("Name"));
  EXPECT_FALSE(tty.term->prompt_password("Password"));
  EXPECT_FALSE(tty.term->select_option("Menu", {"a", "b"}));
  EXPECT_FALSE(tty.term->input_ended_at());
}

// --yes: every question with a default takes it without reading; the ones
// without a default still read.
TEST(TermAssumeYes, DefaultsAreTakenAndTheRestStillAsks) {
  // The stream holds a single answer. If a question with a default read from it, typed would be
  // gone before fill_required asks for the host.
  Fixture f("typed\n", false, false);
  f.term->set_assume_yes(true);
  EXPECT_EQ(*f.term->select_option("Secrets:", {"Generate", "Enter"}), 0);
  bool ext = true;
  ToggleRow row{"Storage", "local", "external", &ext};
  EXPECT_EQ(*f.term->toggle_menu("Features", {&row}, true), ToggleChoice::kContinue);
  EXPECT_TRUE(ext);  // kept as it was
  std::string port;
  ASSERT_TRUE(f.term->fill_with_default(port, "Port", "5432"));
  EXPECT_EQ(port, "5432");
  std::string user;
  ASSERT_TRUE(f.term->fill_optional(user, "User"));
  EXPECT_EQ(user, "");
  std::string host;
  ASSERT_TRUE(f.term->fill_required(host, "Host"));
  EXPECT_EQ(host, "typed");
  std::string secret;
  // A secret has no default, so it still asks; the one answer is used up, and the input ends at
  // this prompt.
  Status st = f.term->fill_secret(secret, "Password");
  ASSERT_FALSE(st);
  EXPECT_EQ(*f.term->input_ended_at(), "Password");
  EXPECT_EQ(f.out.str(),
            "Secrets: Generate (--yes)\n"
            "Features Continue (--yes)\n"
            "Port (enter for 5432): 5432 (--yes)\n"
            "User (enter for none): none (--yes)\n"
            "Host: Password: \n");
}

}  // namespace
}  // namespace tandaru::installer
