// Replays the seed corpus of the import_export_file fuzz target (see support/corpus_replay.hpp).
#include "../../fuzz/import_export_file_fuzz.cpp"
#include "support/corpus_replay.hpp"

TEST(FuzzReplay, import_export_file) { bc::test::replay_corpus("import_export_file", LLVMFuzzerTestOneInput); }
