// Replays the seed corpus of the import_ssh_config fuzz target (see support/corpus_replay.hpp).
#include "../../fuzz/import_ssh_config_fuzz.cpp"
#include "support/corpus_replay.hpp"

TEST(FuzzReplay, import_ssh_config) { bc::test::replay_corpus("import_ssh_config", LLVMFuzzerTestOneInput); }
