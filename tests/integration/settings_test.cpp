// User-interface settings over app_settings: defaults, the boolean reader, saving, JSON forms.
#include <gtest/gtest.h>

#include "db/users.hpp"
#include "settings/settings.hpp"
#include "support/db_fixture.hpp"
#include "support/log_capture.hpp"

using namespace bc;
using settings::Settings;
using json = nlohmann::ordered_json;

// Checks how the two interface settings travel between the Settings struct, the app_settings rows
// and JSON. Apart from the last test, which only parses JSON text, each test opens its own TestDb,
// writes through the settings functions or plain SQL, and reads back both the stored text and the
// parsed values. Where the log matters, a LogCapture is created before the save whose line is
// expected or ruled out.
TEST(Settings, FreshDatabaseReadsDefaultsWithoutWriting) {
  test::TestDb db;
  auto s = settings::get_settings(db.pool);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*s, Settings::defaults());
  EXPECT_EQ(settings::to_json(*s).dump(), R"({"osDetection":true,"theme":"midnight"})");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM app_settings"), 0);
}

// An empty optional stands for no row, the one situation where the fallback decides. Any stored
// text overrides it: "TRUE" with fallback true still reads as false. In every case with a row the
// fallback is the opposite of the wanted value, so a reader that returned the fallback would be
// noticed.
TEST(Settings, BooleanSettingIsTrueOnlyForExactlyTrue) {
  test::TestDb db;
  struct Case {
    std::optional<const char*> stored;
    bool fallback, want;
  } cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"true", false, true},  {"TRUE", true, false},
      {"1", true, false},         {" true", true, false},       {"true ", true, false}, {"", true, false},
      {"false", true, false},
  };
  for (const auto& k : cases) {
    auto c = db.conn();
    // Clears the previous case's row, so that a case without stored text really meets an empty
    // table.
    ASSERT_TRUE(c->exec("DELETE FROM app_settings"));
    if (k.stored) {
      ASSERT_TRUE(db::users::set_app_setting(*c, settings::kOsDetectionKey, *k.stored));
    }
    EXPECT_EQ(*settings::read_bool(db.pool, settings::kOsDetectionKey, k.fallback), k.want)
        << k.stored.value_or("(no row)");
    // Settings::load takes no fallback and uses the default, true, when the row is absent. The
    // second case therefore wants false from read_bool but true here.
    EXPECT_EQ(Settings::load(*c)->os_detection, k.stored ? k.want : true);
  }
}

TEST(Settings, SaveStoresBothKeysAndAnswersWhatIsStored) {
  test::TestDb db;
  test::LogCapture log;
  auto saved = settings::save_settings(db.pool, Settings{false, ""});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, (Settings{false, ""}));  // the empty theme is kept, not defaulted
  EXPECT_EQ(db.scalar_text("SELECT value FROM app_settings WHERE key = 'settings.os_detection'"), "false");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM app_settings WHERE key = 'settings.theme' AND value = ''"), 1);
  EXPECT_EQ(*settings::get_settings(db.pool), (Settings{false, ""}));
  // The fallback passed here is true, so false can only have come from the stored row.
  EXPECT_FALSE(*settings::read_bool(db.pool, settings::kOsDetectionKey, Settings::defaults().os_detection));
  EXPECT_EQ(log.lines("brindlecrest_lib::settings"),
            std::vector<std::string>{
                R"(brindlecrest_lib::settings|info|settings saved: Settings { os_detection: false, theme: "" })"});

  ASSERT_TRUE(settings::save_settings(db.pool, Settings{true, "dawn \"x\""}));
  EXPECT_EQ(*settings::get_settings(db.pool), (Settings{true, "dawn \"x\""}));
  EXPECT_EQ(log.lines("brindlecrest_lib::settings").back(),
            R"(brindlecrest_lib::settings|info|settings saved: Settings { os_detection: true, theme: "dawn \"x\"" })");
}

TEST(Settings, AFailedSaveChangesNeitherKey) {
  test::TestDb db;
  // Both rows must exist beforehand: the trigger fires on UPDATE only, and a first insert would
  // get past it.
  ASSERT_TRUE(settings::save_settings(db.pool, Settings{true, "dawn"}));
  // Make the second write of the pair fail.
  ASSERT_TRUE(
      db.conn()->exec("CREATE TRIGGER refuse_theme BEFORE UPDATE ON app_settings WHEN NEW.key = 'settings.theme' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Started after the seeding save, so the log check below concerns the refused save alone.
  test::LogCapture log;
  auto r = settings::save_settings(db.pool, Settings{false, "dusk"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database error: refused");
  EXPECT_EQ(*settings::get_settings(db.pool), (Settings{true, "dawn"}));
  EXPECT_TRUE(log.lines("brindlecrest_lib::settings").empty());
}

// Objects are matched by key, whatever the order and with unknown keys ignored; arrays are matched
// by position and need exactly two elements.
TEST(Settings, ReadingTheArgument) {
  struct Case {
    const char* text;
    std::optional<Settings> want;
    const char* error;
  } cases[] = {
      {R"({"osDetection":false,"theme":"dawn"})", Settings{false, "dawn"}, nullptr},
      {R"({"theme":"dawn","extra":[1],"osDetection":true})", Settings{true, "dawn"}, nullptr},
      {R"([false,"dawn"])", Settings{false, "dawn"}, nullptr},
      {R"({"osDetection":false})", std::nullopt, "missing field `theme`"},
      {R"({"theme":"x"})", std::nullopt, "missing field `osDetection`"},
      {R"([true])", std::nullopt, "invalid length 1, expected struct Settings with 2 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Settings with 2 elements"},
      {R"([true,"a",3])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"({"osDetection":"yes","theme":"x"})", std::nullopt, "invalid type: string, expected a boolean"},
      {R"({"osDetection":true,"theme":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"("midnight")", std::nullopt, "invalid type: string, expected struct Settings"},
  };
  for (const auto& k : cases) {
    auto r = settings::from_json(json::parse(k.text));
    if (k.want) {
      ASSERT_TRUE(r) << k.text << ": " << r.error();
      EXPECT_EQ(*r, *k.want) << k.text;
    } else {
      ASSERT_FALSE(r) << k.text;
      EXPECT_EQ(r.error(), k.error) << k.text;
    }
  }
}
