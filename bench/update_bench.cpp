// The updater's own costs beside their floors, measured in the same run:
// - verifying a 64 MiB package as it streams in (BLAKE2b-512 of every piece, then two Ed25519
//   checks) against hashing the same pieces with BLAKE2b-512 alone;
// - reading a release document with its strict reader against nlohmann's DOM parse of the same
//   text (which checks nothing of the document's meaning).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <string>
#include <vector>

#include "updates/manifest.hpp"
#include "updates/minisign.hpp"

using namespace bc::updates;

namespace {

// kPackage is an exact multiple of this, 1024 pieces, so the loops below always pass full pieces;
// a size that did not divide it would make the last piece read past the end of the buffer.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kPackage = 64 * 1024 * 1024;

const std::vector<std::uint8_t>& package() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kPackage);
    // The seed is the byte 7 followed by 31 zeros, so every run gets the same bytes. The temporary
    // array lives until the end of this full expression, long enough for the call.
    randombytes_buf_deterministic(b.data(), b.size(), std::array<unsigned char, 32>{7}.data());
    return b;
  }();
  return bytes;
}

struct Signed {
  minisign::PublicKey key;
  minisign::Signature sig;
};

// A key and a prehashed signature of package(), made the way minisign makes them.
const Signed& signed_package() {
  static const Signed s = [] {
    Signed out;
    std::array<std::uint8_t, 64> secret{};
    crypto_sign_keypair(out.key.key.data(), secret.data());
    out.key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    out.sig.key_id = out.key.key_id;
    std::array<std::uint8_t, 64> digest{};
    // What gets signed is this unkeyed 64-byte digest, not the package itself, which is why a
    // verifier can take the package piece by piece.
    crypto_generichash_blake2b(digest.data(), digest.size(), package().data(), package().size(), nullptr, 0);
    crypto_sign_detached(out.sig.signature.data(), nullptr, digest.data(), digest.size(), secret.data());
    out.sig.trusted_comment = "timestamp:1797576355\tfile:bench\thashed";
    // The second signature covers the 64 bytes of the first followed by the trusted comment, so
    // both must be final before this point.
    std::vector<std::uint8_t> global(out.sig.signature.begin(), out.sig.signature.end());
    global.insert(global.end(), out.sig.trusted_comment.begin(), out.sig.trusted_comment.end());
    crypto_sign_detached(out.sig.global_signature.data(), nullptr, global.data(), global.size(), secret.data());
    return out;
  }();
  return s;
}

void BM_VerifyPackage(benchmark::State& state) {
  // Taken before the loop so that filling, hashing and signing the package stay out of the timing.
  const auto& s = signed_package();
  for (auto _ : state) {
    minisign::Verifier v;
    for (std::size_t at = 0; at < kPackage; at += kPiece) v.update({package().data() + at, kPiece});
    if (!v.finish(s.key, s.sig)) state.SkipWithError("did not verify");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackage));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond);

void BM_Blake2bFloor(benchmark::State& state) {
  for (auto _ : state) {
    crypto_generichash_blake2b_state h;
    // The output length is part of BLAKE2b's parameters, so the 64 here has to agree with the
    // digest size given to final.
    crypto_generichash_blake2b_init(&h, nullptr, 0, 64);
    for (std::size_t at = 0; at < kPackage; at += kPiece)
      crypto_generichash_blake2b_update(&h, package().data() + at, kPiece);
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash_blake2b_final(&h, digest.data(), digest.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackage));
}
BENCHMARK(BM_Blake2bFloor)->Unit(benchmark::kMillisecond);

std::string document() {
  const std::string sig =
      "untrusted comment: signature from minisign secret key\n"
      "RUS6OfNwWiFU6yFSZj1a4JD3h1AVIaOk+4bhhgmk0Epu0efZBRd3y3SvxCEkKBxKUQDZwBhUhGdeuF2Si8Tr0ByEv2qTtvYJNwQ=\n"
      "trusted comment: timestamp:1797576355\tfile:f\thashed\n"
      "57VkOdL9Y9wMcXMyeLDavYpvtFeoroMvbjcJDdLZyTPSnYFQJx7RJNjZsr1959o25Evh/9loGSlivbvdsH9WBA==\n";
  // The macro's length includes the terminating NUL: 3 input bytes give 5, of which 4 are text.
  // The pop_back below drops it, or it would end up in the JSON string as an escaped character.
  std::string b64(sodium_base64_ENCODED_LEN(sig.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  std::string notes;
  // Comes to 4690 bytes (10 lines of 46, 90 of 47), with 100 newlines that dump() writes as
  // escapes, so both readers have unescaping to do.
  for (int i = 0; i < 100; ++i) notes += "- fixed issue number " + std::to_string(i) + " in the connection list\n";
  return nlohmann::ordered_json{{"version", "1.2.0"},
                                {"notes", notes},
                                {"pub_date", "2026-12-01T10:00:00Z"},
                                {"url", "https://updates.brindlecrest.app/files/brindlecrest-1.2.0.AppImage"},
                                {"signature", b64}}
      .dump();
}

void BM_ReadReleaseDocument(benchmark::State& state) {
  const std::string doc = document();
  for (auto _ : state) {
    auto r = parse_release(doc);
    // A refusal may return early, so it is reported as an error and not as a fast read.
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadReleaseDocument);

void BM_JsonDomFloor(benchmark::State& state) {
  const std::string doc = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonDomFloor);

}  // namespace

int main(int argc, char** argv) {
  // Must precede the benchmarks, whose first use of package() and signed_package() calls
  // libsodium. A repeated initialisation returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
