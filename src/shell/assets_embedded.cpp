// The asset server over the table that the build embedded (generated into this library).
#include "lib/assets.hpp"

namespace bc::assets {

const AssetServer& AssetServer::embedded() {
  static const AssetServer server(webui::embedded_files(), webui::embedded_sha256());
  return server;
}

}  // namespace bc::assets
