// Replays the seed corpus of the import_mobaxterm fuzz target (see support/corpus_replay.hpp).
#include "../../fuzz/import_mobaxterm_fuzz.cpp"
#include "support/corpus_replay.hpp"

TEST(FuzzReplay, import_mobaxterm) { bc::test::replay_corpus("import_mobaxterm", LLVMFuzzerTestOneInput); }
