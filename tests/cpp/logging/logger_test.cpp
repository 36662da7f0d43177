#include "logging/logger.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/log_test_util.h"
#include "test_util.h"

namespace vdb::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_lines;

constexpr uint64_t kMaxFileSize = 10485760;

TEST(LoggerTest, LevelNames) {
  EXPECT_STREQ(log_level_name(LogLevel::DEBUG), "DEBUG");
  EXPECT_STREQ(log_level_name(LogLevel::INFO), "INFO");
  EXPECT_STREQ(log_level_name(LogLevel::WARN), "WARN");
  EXPECT_STREQ(log_level_name(LogLevel::ERROR), "ERROR");
  EXPECT_STREQ(log_level_name(LogLevel::CRITICAL), "CRITICAL");
  EXPECT_STREQ(log_level_name(LogLevel::ANOMALY), "ANOMALY");
  EXPECT_STREQ(log_level_name(static_cast<LogLevel>(6)), "UNKNOWN");
  EXPECT_STREQ(log_level_name(static_cast<LogLevel>(-1)), "UNKNOWN");
}

TEST(LoggerTest, LineFormat) {
  Logger& logger = Logger::instance();
  const std::string thread = std::to_string(static_cast<unsigned long>(pthread_self()));
  const std::string line =
      logger.format_message(LogLevel::INFO, "Saved BM25 engine to: /data/x", "src/a.cpp", 341);
  // "YYYY-MM-DD HH:MM:SS.mmm " with digits where the pattern has letters.
  const std::string pattern = "dddd-dd-dd dd:dd:dd.ddd ";
  ASSERT_GT(line.size(), pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd') {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    } else {
      EXPECT_EQ(line[i], pattern[i]) << line;
    }
  }
  EXPECT_EQ(line.substr(pattern.size()),
            "[" + thread + "] [INFO] src/a.cpp:341 - Saved BM25 engine to: /data/x");

  // Without a file the location part is left out; unnamed levels print UNKNOWN.
  const std::string bare = logger.format_message(static_cast<LogLevel>(9), "msg", "", 12);
  EXPECT_EQ(bare.substr(24), "[" + thread + "] [UNKNOWN] msg");
}

// The fixture's directory holds a fake log file set for rotate_file.
class LoggerRotateTest : public ::testing::Test {
 protected:
  std::string base() const { return (dir_ / "app.log").string(); }
  testing::TempDir dir_;
};

TEST_F(LoggerRotateTest, SixRotationsKeepFiveBackups) {
  std::ofstream stream(base(), std::ios::app);
  for (int i = 1; i <= 6; ++i) {
    stream << "generation " << i << "\n";
    stream.flush();
    Logger::instance().rotate_file(base(), stream);
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(fs::file_size(base()), 0u);
  }
  // .1 is the newest backup, .5 the oldest kept; generation 1 is gone.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(read_file(base() + "." + std::to_string(i)),
              "generation " + std::to_string(7 - i) + "\n");
  }
  EXPECT_FALSE(fs::exists(base() + ".6"));
}

TEST_F(LoggerRotateTest, GapsInTheBackupsAreKept) {
  std::ofstream(base() + ".2") << "two";
  std::ofstream stream;  // closed: the file itself does not exist yet
  Logger::instance().rotate_file(base(), stream);
  EXPECT_FALSE(fs::exists(base() + ".1"));
  EXPECT_FALSE(fs::exists(base() + ".2"));
  EXPECT_EQ(read_file(base() + ".3"), "two");
  EXPECT_TRUE(stream.is_open());
}

// The logger opens its files on its first call, in the directory current at
// that moment; each scenario therefore runs in a child process started in a
// fresh directory, with standard error silenced.
class LoggerDeathTest : public ::testing::Test {
 protected:
  LoggerDeathTest() : cwd_(dir_.path()) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Runs body in the child and expects it to return true.
  template <typename Body>
  void run_in_child(Body body) {
    EXPECT_EXIT(
        {
          (void)!std::freopen("/dev/null", "w", stderr);
          const bool ok = body();
          std::error_code ec;
          fs::remove_all(dir_.path(), ec);  // the child skips the destructors
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  testing::TempDir dir_;
  testing::ScopedCwd cwd_;
};

TEST_F(LoggerDeathTest, FirstCallCreatesBothFilesEvenBelowTheLevel) {
  run_in_child([] {
    Logger::instance().log(LogLevel::DEBUG, "hidden", "f.cpp", 1);
    return fs::exists("vectordb.log") && fs::exists("anomalies.log") &&
           fs::file_size("vectordb.log") == 0 && fs::file_size("anomalies.log") == 0;
  });
}

TEST_F(LoggerDeathTest, LinesGoToTheLogFileAndNeverToTheAnomalyFile) {
  run_in_child([] {
    Logger& logger = Logger::instance();
    logger.log(LogLevel::INFO, "first", "src/x.cpp", 7);
    logger.log(LogLevel::ANOMALY, "odd", "", 0);
    logger.log(static_cast<LogLevel>(-3), "negative is below INFO", "", 0);
    logger.log(static_cast<LogLevel>(6), "beyond", "y.cpp", 9);
    VDB_LOG(WARN, std::string("via macro"));
    const std::vector<std::string> lines = read_lines("vectordb.log");
    return lines.size() == 4 && lines[0].ends_with("[INFO] src/x.cpp:7 - first") &&
           lines[1].ends_with("[ANOMALY] odd") && lines[2].ends_with("[UNKNOWN] y.cpp:9 - beyond") &&
           lines[3].find("[WARN] ") != std::string::npos &&
           lines[3].find("logger_test.cpp:") != std::string::npos &&
           lines[3].ends_with(" - via macro") && fs::file_size("anomalies.log") == 0;
  });
}

TEST_F(LoggerDeathTest, AppendsToAnExistingLog) {
  std::ofstream("vectordb.log") << "earlier\n";
  run_in_child([] {
    Logger::instance().log(LogLevel::ERROR, "later", "", 0);
    const std::vector<std::string> lines = read_lines("vectordb.log");
    return lines.size() == 2 && lines[0] == "earlier" && lines[1].ends_with("[ERROR] later");
  });
}

// Lines of a chosen total size bring the file to the rotation size.
TEST_F(LoggerDeathTest, RotatesAtTenMebibytesKeepingFiveBackups) {
  run_in_child([] {
    Logger& logger = Logger::instance();
    const uint64_t prefix = logger.format_message(LogLevel::INFO, "", "f", 1).size();
    const auto line_of_size = [&](uint64_t total) {  // total counts the line feed
      logger.log(LogLevel::INFO, std::string(total - prefix - 1, 'x'), "f", 1);
    };
    line_of_size(kMaxFileSize - 1);
    bool ok = fs::file_size("vectordb.log") == kMaxFileSize - 1 && !fs::exists("vectordb.log.1");
    line_of_size(prefix + 1);  // passes the size: rotation 1
    ok = ok && fs::file_size("vectordb.log") == 0 &&
         fs::file_size("vectordb.log.1") == kMaxFileSize + prefix;
    for (int rotation = 2; rotation <= 6; ++rotation) {
      line_of_size(kMaxFileSize);  // reaches the size exactly
      ok = ok && fs::file_size("vectordb.log") == 0 &&
           fs::file_size("vectordb.log.1") == kMaxFileSize;
    }
    // Rotations 2 to 6 are kept as .5 to .1; the file of rotation 1 is gone.
    for (int i = 1; i <= 5; ++i) {
      ok = ok && fs::file_size("vectordb.log." + std::to_string(i)) == kMaxFileSize;
    }
    return ok && !fs::exists("vectordb.log.6") && fs::file_size("anomalies.log") == 0;
  });
}

}  // namespace
}  // namespace vdb::logging
