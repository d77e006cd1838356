// Every prefix of the seeds of the import_mobaxterm fuzz target (see support/corpus_replay.hpp).
#include "../../fuzz/import_mobaxterm.cpp"
#include "support/corpus_replay.hpp"

TEST(FuzzReplay, import_mobaxterm) { bc::test::replay_corpus("import_mobaxterm", LLVMFuzzerTestOneInput); }
