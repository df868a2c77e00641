// Stands in for a library the tool loads on first use; it has none of its
// functions.
extern "C" int tandaru_decoy_library() { return 0; }
