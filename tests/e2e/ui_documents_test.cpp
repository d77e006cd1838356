// The read-only documents of the sidebar's About section: the license agreement (the text the
// first-launch gate shows) and the third-party notices the build collected from the installed
// packages' license files, each closed with Escape and with a click outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/ui_webdriver.hpp"

namespace bc::test::ui {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words of a text, one blank between them: the notices keep the files' words and lines, but
// line endings and trailing blanks are not the point here.
std::string words(const std::string& text) {
  std::istringstream in(text);
  std::string out, word;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The copyright file of the first installed Debian package whose name starts with `prefix`.
std::filesystem::path debian_copyright(const std::string& prefix) {
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/doc"))
    if (e.path().filename().string().starts_with(prefix) && std::filesystem::exists(e.path() / "copyright"))
      return e.path() / "copyright";
  return {};
}

TEST(UiDocuments, AgreementAndNoticesOpenFromTheSidebarAndClose) {
  UiApp app;
  if (!app.available()) GTEST_SKIP() << app.why_unavailable();
  app.launch();
  app.wait_text("h1", "Brindlecrest license agreement");
  const json gate_text = app.js("return document.querySelector('.eula-text').textContent");
  ASSERT_TRUE(gate_text.is_string() && !gate_text.get<std::string>().empty()) << gate_text;
  // Past the gates through the commands they call (the first-launch test covers the gates).
  ASSERT_TRUE(app.command("accept_eula", {{"version", "1.2"}}).contains("ok"));
  ASSERT_TRUE(app.command("setup_identity", {{"password", nullptr}}).contains("ok"));
  app.js("location.reload()");
  app.wait_js("return !!document.querySelector('.sidebar')");

  const std::string title = "return document.querySelector('.modal h2')?.textContent ?? null";
  const std::string shown = "return document.querySelector('.modal pre.document-text')?.textContent ?? null";
  const std::string closed = "return !document.querySelector('.modal')";

  // The notices: the license files of the bundled npm packages and the copyright files of the
  // linked libraries' Debian packages, whole, in the monospaced face. Escape closes them.
  app.click(".side-main", "Third-party notices");
  const json notices = app.wait_js(shown);
  ASSERT_TRUE(notices.is_string()) << notices;
  EXPECT_EQ(app.js(title), "Third-party notices");
  const std::filesystem::path web = std::filesystem::path(BC_SOURCE_DIR) / "webui" / "node_modules";
  const std::string notice_words = words(notices.get<std::string>());
  for (const auto& file :
       {web / "preact" / "LICENSE", web / "@preact" / "signals-core" / "LICENSE", web / "@xterm" / "xterm" / "LICENSE",
        web / "fuzzysort" / "LICENSE", debian_copyright("libsodium"), debian_copyright("libssh-"),
        debian_copyright("libwebkit2gtk-4.1"), debian_copyright("nlohmann-json")}) {
    const std::string text = words(read_text(file));
    ASSERT_FALSE(text.empty()) << "no license file to compare: " << file;
    EXPECT_NE(notice_words.find(text), std::string::npos) << "not in the notices: " << file;
  }
  const json face = app.js("return getComputedStyle(document.querySelector('.modal pre.document-text')).fontFamily");
  EXPECT_TRUE(face.is_string() && face.get<std::string>().ends_with("monospace")) << face;
  app.screenshot(output_dir() / "third-party-notices.png");
  app.press("Escape");
  app.wait_js(closed);

  // The agreement: the very text of the first-launch gate. A click beside the box closes it.
  app.click(".side-main", "License agreement");
  const json agreement = app.wait_js(shown);
  EXPECT_EQ(app.js(title), "License agreement");
  EXPECT_EQ(agreement, gate_text);
  app.click_at(40, 400);
  app.wait_js(closed);

  // A click inside the box leaves it open.
  app.click(".side-main", "License agreement");
  app.wait_js(shown);
  app.click(".modal pre.document-text");
  EXPECT_EQ(app.js(closed), false);
}

}  // namespace
}  // namespace bc::test::ui
