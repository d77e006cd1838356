/*
 * Works out which kind of package the process runs from and replaces a program file with a
 * downloaded one. The download sits in a TempFile without a name; install_in_place copies it to a
 * second, named file beside the target and renames that over the target. The copy reads at
 * explicit offsets, so the position the earlier writes left in the descriptor doesn't matter.
 */
#include "updates/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bc::updates {
namespace fs = std::filesystem;
namespace {

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

Status write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than asked, so pointer and count advance by what it took; an
    // interrupted call is repeated.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io(errno_text("write", errno)));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

const std::string_view kPackagedAs = BC_PACKAGE_KIND;

std::optional<std::string> bundle_word(PackageKind k) {
  switch (k) {
    case PackageKind::Deb: return "deb";
    case PackageKind::Rpm: return "rpm";
    case PackageKind::AppImage: return "appimage";
    case PackageKind::Msi: return "msi";
    case PackageKind::Nsis: return "nsis";
    case PackageKind::App:
    case PackageKind::Dmg: return "app";
    case PackageKind::None: break;
  }
  return std::nullopt;
}

// Of these four kinds detect_package reports just AppImage; its other results are Deb, Rpm and
// None.
bool can_install(PackageKind k) {
  return k == PackageKind::AppImage || k == PackageKind::Nsis || k == PackageKind::App || k == PackageKind::Dmg;
}

InstalledFrom detect_package(std::string_view packaged) {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/')
    return {PackageKind::AppImage, fs::path(appimage)};
  if (packaged == "deb") return {PackageKind::Deb, {}};
  if (packaged == "rpm") return {PackageKind::Rpm, {}};
  return {};
}

Result<TempFile> TempFile::create(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Other errors, such as a missing directory or denied permission, skip the fallback and are
  // reported below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (dir / "brindlecrest-update-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return fail(AppError::io(errno_text("could not create a temporary file in " + dir.string(), errno)));
  return TempFile(UniqueFd(fd));
}

Status TempFile::write(std::span<const std::uint8_t> bytes) { return write_all(fd_.get(), bytes.data(), bytes.size()); }

Status install_in_place(const TempFile& package, const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(AppError::io(errno_text(target.string(), errno)));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io(target.string() + " is not a file"));
  const fs::path dir = target.parent_path();
  // The copy must share the target's directory because rename can't cross file systems.
  std::string name = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));
  if (!out) return fail(AppError::io(errno_text("could not write to " + dir.string(), errno)));
  // Callers build the text before this runs, so unlink can't disturb the errno it reports.
  const auto cleanup_fail = [&](std::string text) -> Status {
    ::unlink(name.c_str());
    return fail(AppError::io(std::move(text)));
  };

  std::vector<std::uint8_t> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(package.fd(), buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup_fail(errno_text("could not read the downloaded package", errno));
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)); !w)
      return cleanup_fail(w.error().detail());
    at += n;
  }
  // mkostemp creates the file as 0600, so the mode has to be set: a target of 0644 gives 0744, and
  // 0755 stays as it is.
  const mode_t mode = (st.st_mode & 07777) | S_IXUSR;
  if (::fchmod(out.get(), mode) != 0) return cleanup_fail(errno_text("chmod", errno));
  // Synced before the rename, so that after a crash the target's name doesn't lead to a file whose
  // data never reached the disk.
  if (::fsync(out.get()) != 0) return cleanup_fail(errno_text("fsync", errno));
  out.reset();
  if (::rename(name.c_str(), target.c_str()) != 0)
    return cleanup_fail(errno_text("could not replace " + target.string(), errno));
  // The result is ignored because the target has already been replaced by now.
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());
  return {};
}

}  // namespace bc::updates
