#include "ssh/sftp/client.hpp"

namespace bc::ssh::sftp {

using detail::on_owner;

Client::Client(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<Engine> engine)
    : loop_(std::move(loop)), engine_(std::move(engine)), info_(std::make_shared<Info>()) {}

asio::awaitable<SftpResult<void>> Client::start() {
  return on_owner<void>(loop_, [e = engine_, info = info_](Callback<void> cb) {
    Engine* raw = e.get();
    e->start([raw, info, cb = std::move(cb)](SftpResult<void> r) {
      if (r) {
        std::lock_guard lk(info->mu);
        info->limits = raw->limits();
        info->posix_rename = raw->has_extension("posix-rename@openssh.com");
      }
      cb(std::move(r));
    });
  });
}

void Client::set_timeout(std::chrono::milliseconds t) {
  loop_->post([e = engine_, t] { e->set_timeout(t); });
}

void Client::close() {
  loop_->post([e = engine_] { e->close(); });
}

Limits Client::limits() const {
  std::lock_guard lk(info_->mu);
  return info_->limits;
}

bool Client::has_posix_rename() const {
  std::lock_guard lk(info_->mu);
  return info_->posix_rename;
}

asio::awaitable<SftpResult<std::string>> Client::realpath(std::string path) {
  return on_owner<std::string>(loop_, [e = engine_, p = std::move(path)](Callback<std::string> cb) {
    e->realpath(p, std::move(cb));
  });
}

asio::awaitable<SftpResult<Attrs>> Client::stat(std::string path) {
  return on_owner<Attrs>(loop_, [e = engine_, p = std::move(path)](Callback<Attrs> cb) { e->stat(p, std::move(cb)); });
}

asio::awaitable<SftpResult<Attrs>> Client::lstat(std::string path) {
  return on_owner<Attrs>(loop_, [e = engine_, p = std::move(path)](Callback<Attrs> cb) { e->lstat(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::setstat(std::string path, Attrs attrs) {
  return on_owner<void>(loop_, [e = engine_, p = std::move(path), attrs](Callback<void> cb) {
    e->setstat(p, attrs, std::move(cb));
  });
}

asio::awaitable<SftpResult<void>> Client::mkdir(std::string path) {
  return on_owner<void>(loop_, [e = engine_, p = std::move(path)](Callback<void> cb) { e->mkdir(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::rmdir(std::string path) {
  return on_owner<void>(loop_, [e = engine_, p = std::move(path)](Callback<void> cb) { e->rmdir(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::remove(std::string path) {
  return on_owner<void>(loop_, [e = engine_, p = std::move(path)](Callback<void> cb) { e->remove(p, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::rename(std::string from, std::string to) {
  return on_owner<void>(loop_, [e = engine_, f = std::move(from), t = std::move(to)](Callback<void> cb) {
    e->rename(f, t, std::move(cb));
  });
}

asio::awaitable<SftpResult<void>> Client::posix_rename(std::string from, std::string to) {
  return on_owner<void>(loop_, [e = engine_, f = std::move(from), t = std::move(to)](Callback<void> cb) {
    e->posix_rename(f, t, std::move(cb));
  });
}

asio::awaitable<SftpResult<std::vector<NameEntry>>> Client::read_dir(std::string path) {
  return on_owner<std::vector<NameEntry>>(
      loop_, [e = engine_, p = std::move(path)](Callback<std::vector<NameEntry>> cb) { e->read_dir(p, std::move(cb)); });
}

asio::awaitable<SftpResult<Handle>> Client::open(std::string path, std::uint32_t flags) {
  return on_owner<Handle>(loop_, [e = engine_, p = std::move(path), flags](Callback<Handle> cb) {
    e->open(p, flags, std::move(cb));
  });
}

asio::awaitable<SftpResult<Attrs>> Client::fstat(Handle h) {
  return on_owner<Attrs>(loop_, [e = engine_, h = std::move(h)](Callback<Attrs> cb) { e->fstat(h, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> Client::fsetstat(Handle h, Attrs attrs) {
  return on_owner<void>(loop_, [e = engine_, h = std::move(h), attrs](Callback<void> cb) {
    e->fsetstat(h, attrs, std::move(cb));
  });
}

asio::awaitable<SftpResult<void>> Client::close(Handle h) {
  return on_owner<void>(loop_, [e = engine_, h = std::move(h)](Callback<void> cb) { e->close(h, std::move(cb)); });
}

std::unique_ptr<RemoteReader> Client::reader(Handle h, std::optional<std::uint64_t> size_hint) {
  return std::make_unique<RemoteReader>(loop_, Reader::create(engine_, std::move(h), size_hint));
}

std::unique_ptr<RemoteWriter> Client::writer(Handle h) {
  return std::make_unique<RemoteWriter>(loop_, Writer::create(engine_, std::move(h)));
}

RemoteReader::RemoteReader(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<Reader> reader)
    : loop_(std::move(loop)), reader_(std::move(reader)) {}

RemoteReader::~RemoteReader() {
  // The read-ahead stops on the owner thread, where the reader's requests live.
  loop_->post([r = std::move(reader_)] { r->stop(); });
}

asio::awaitable<SftpResult<std::vector<std::uint8_t>>> RemoteReader::read(std::size_t max) {
  return on_owner<std::vector<std::uint8_t>>(
      loop_, [r = reader_, max](Callback<std::vector<std::uint8_t>> cb) { r->read(max, std::move(cb)); });
}

RemoteWriter::RemoteWriter(std::shared_ptr<OwnerLoop> loop, std::shared_ptr<Writer> writer)
    : loop_(std::move(loop)), writer_(std::move(writer)) {}

asio::awaitable<SftpResult<void>> RemoteWriter::write(std::span<const std::uint8_t> data) {
  return on_owner<void>(loop_, [w = writer_, bytes = std::vector<std::uint8_t>(data.begin(), data.end())](
                                   Callback<void> cb) { w->write(bytes, std::move(cb)); });
}

asio::awaitable<SftpResult<void>> RemoteWriter::finish() {
  return on_owner<void>(loop_, [w = writer_](Callback<void> cb) { w->finish(std::move(cb)); });
}

}  // namespace bc::ssh::sftp
