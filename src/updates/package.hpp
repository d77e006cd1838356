#pragma once
// The kind of package the running program was installed from, and installing a verified package
// in place of the running program for the kinds that can update themselves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace bc::updates {

enum class PackageKind { None, Deb, Rpm, AppImage, Msi, Nsis, App, Dmg };

// The bundle word of UpdateStatus: "deb", "rpm", "appimage", "msi", "nsis", "app"; none for None.
std::optional<std::string> bundle_word(PackageKind k);
// Whether this kind can install a release itself.
bool can_install(PackageKind k);

struct InstalledFrom {
  PackageKind kind = PackageKind::None;
  std::filesystem::path program;  // the file an AppImage runs from; empty otherwise
};

// The kind this build was packaged as ("deb", "rpm" or empty).
extern const std::string_view kPackagedAs;

// What this process runs from: an AppImage when $APPIMAGE names an absolute path, otherwise the
// kind the build was packaged as (`packaged`: "deb", "rpm" or empty for none).
InstalledFrom detect_package(std::string_view packaged);

// A file that disappears when closed: where a download waits for its signature check.
class TempFile {
public:
  static Result<TempFile> create(const std::filesystem::path& dir);
  Status write(std::span<const std::uint8_t> bytes);
  int fd() const { return fd_.get(); }

private:
  explicit TempFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Installs the downloaded package (the whole of `package`) in place of `target`: a copy beside
// the target, written and synced, given the target's mode (executable at least for its owner),
// then renamed over it; the directory is synced. On failure the target is untouched and the
// copy removed. Errors carry the text for "Couldn't install the update: {}".
Status install_in_place(const TempFile& package, const std::filesystem::path& target);

}  // namespace bc::updates
