// Settings from the environment and the start-up checks of the home root.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <limits>
#include <regex>
#include <thread>

#include "base/deadline.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv {
namespace {

// The whole text must be decimal digits with at most one sign before them, and fit a signed 64-bit
// integer. Anything else gives the fallback: a number one past the maximum is not clamped, and
// blanks are not skipped.
TEST(EnvInt, IntegerRule) {
  // No text in the table parses to this value, so a fallback cannot pass for a parsed number.
  constexpr std::int64_t kFallback = 2097152;
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1048576", 1048576},
      {"+100", 100},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", kFallback},
      {"-9223372036854775809", kFallback},
      {"99999999999999999999999", kFallback},
      {"2MB", kFallback},
      {" 100", kFallback},
      {"100 ", kFallback},
      {"1_000", kFallback},
      {"0x10", kFallback},
      {"+", kFallback},
      {"-", kFallback},
      {"+-1", kFallback},
      {"", kFallback},
      {"1.5", kFallback},
  };
  for (const auto& [text, expected] : cases) {
    ::setenv("NV_TEST_INT", text, 1);
    EXPECT_EQ(envInt("NV_TEST_INT", kFallback), expected) << "text: '" << text << "'";
  }
  ::unsetenv("NV_TEST_INT");
  // The variable is gone by now, so this covers the unset case, apart from the empty text in the
  // table.
  EXPECT_EQ(envInt("NV_TEST_INT", kFallback), kFallback);
}

// A setting that is present but empty cannot override a default with nothing. Blanks do count as a
// value, so a text of spaces would not fall back.
TEST(Env, EmptyCountsAsUnsetAndValuesAreNotTrimmed) {
  ::setenv("NV_TEST_TEXT", "", 1);
  EXPECT_EQ(env("NV_TEST_TEXT", "fallback"), "fallback");
  ::setenv("NV_TEST_TEXT", " spaced ", 1);
  EXPECT_EQ(env("NV_TEST_TEXT", "fallback"), " spaced ");
  ::unsetenv("NV_TEST_TEXT");
  EXPECT_EQ(env("NV_TEST_TEXT", "fallback"), "fallback");
}

// Blanks are cut at the ends of an entry but kept inside it, as in "c d", and entries left empty
// vanish, so " , ,\t" gives an empty list. "null" and "*" come through as ordinary texts.
TEST(AllowedLists, CommaSeparatedWithBlanksAroundEntriesIgnored) {
  using List = std::vector<std::string>;
  const std::pair<const char*, List> cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"https://nas.example:8443", {"https://nas.example:8443"}},
      {" a.example ,b.example,\tc d ,, null", {"a.example", "b.example", "c d", "null"}},
      {",*,", {"*"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(splitList(text), expected) << text;

  ::setenv("VELLIX_ALLOWED_ORIGINS", "http://a:1, null", 1);
  ::setenv("VELLIX_ALLOWED_HOSTS", "", 1);
  // The settings are taken from the environment at the time of the call, so the variables have to
  // be set before it.
  const Settings settings = readSettings();
  EXPECT_EQ(settings.allowedOrigins, (List{"http://a:1", "null"}));
  EXPECT_EQ(settings.allowedHosts, List{});
  ::unsetenv("VELLIX_ALLOWED_ORIGINS");
  ::unsetenv("VELLIX_ALLOWED_HOSTS");
}

// Confinement goes off for the exact text "off" and stays on for the near misses in the table,
// other case and a trailing blank included, so a typing error cannot switch it off.
TEST(ConfineSettings, OnlyOffTurnsItOffAndPathsSplitAtColons) {
  using List = std::vector<std::string>;
  const std::pair<const char*, bool> confine[] = {
      {"off", false}, {"", true}, {"OFF", true}, {"of", true}, {"no", true}, {"off ", true}};
  for (const auto& [text, expected] : confine) {
    ::setenv("VELLIX_CONFINE", text, 1);
    EXPECT_EQ(readSettings().confine, expected) << "'" << text << "'";
  }
  ::unsetenv("VELLIX_CONFINE");
  EXPECT_TRUE(readSettings().confine);

  ::setenv("VELLIX_CONFINE_PATHS", ":/srv/a::/mnt/b c:", 1);
  // The colons cut this text into five parts, three of them empty and dropped; the space inside
  // "/mnt/b c" belongs to the path.
  EXPECT_EQ(readSettings().confinePaths, (List{"/srv/a", "/mnt/b c"}));
  ::unsetenv("VELLIX_CONFINE_PATHS");
  EXPECT_EQ(readSettings().confinePaths, List{});
}

// Zero and negative numbers parse well but are no usable count, so they give the default of 32
// just as unreadable text does.
TEST(McpInflight, ParsesLikeTheOtherIntegersAndBelowOneGivesTheDefault) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 1u}, {"64", 64u}, {"+5", 5u}, {"0", 32u}, {"-3", 32u}, {"", 32u}, {"8x", 32u}, {" 8", 32u}};
  for (const auto& [text, expected] : cases) {
    ::setenv("VELLIX_MCP_INFLIGHT", text, 1);
    EXPECT_EQ(readSettings().mcpInflight, expected) << "'" << text << "'";
  }
  ::unsetenv("VELLIX_MCP_INFLIGHT");
  EXPECT_EQ(readSettings().mcpInflight, 32u);
}

TEST(ClientTimeLimits, SecondsWithDefaultsBelowOneAndTheLongestDurationBeyondNanoseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // A default-constructed value holds the defaults; the loop below takes its fallbacks from here,
  // so these four checks pin them to real numbers.
  const ClientTimeLimits defaults;
  EXPECT_EQ(defaults.header, seconds(30));
  EXPECT_EQ(defaults.bodyStall, seconds(30));
  EXPECT_EQ(defaults.idle, seconds(120));
  EXPECT_EQ(defaults.replyStall, seconds(60));
  const struct {
    // The pointer to member lets one loop body read the same limit from the defaults and from the
    // settings just read, which also shows that a variable reaches its own field.
    const char* name;
    nanoseconds ClientTimeLimits::*limit;
  } settings[] = {
      {"VELLIX_HEADER_TIMEOUT_SECONDS", &ClientTimeLimits::header},
      {"VELLIX_BODY_STALL_SECONDS", &ClientTimeLimits::bodyStall},
      {"VELLIX_IDLE_TIMEOUT_SECONDS", &ClientTimeLimits::idle},
      {"VELLIX_REPLY_STALL_SECONDS", &ClientTimeLimits::replyStall},
  };
  for (const auto& setting : settings) {
    const nanoseconds fallback = defaults.*setting.limit;
    // Signed 64-bit nanoseconds hold about 9223372036 seconds. The last row, 9300000000, is beyond
    // that and must give the longest duration, not wrap round to a negative limit.
    const std::pair<const char*, nanoseconds> cases[] = {
        {"1", seconds(1)},
        {"+7", seconds(7)},
        {"0", fallback},
        {"-5", fallback},
        {"", fallback},
        {"2s", fallback},
        {"9300000000", nanoseconds::max()},
    };
    for (const auto& [text, expected] : cases) {
      ::setenv(setting.name, text, 1);
      EXPECT_EQ(readSettings().clientLimits.*setting.limit, expected)
          << setting.name << "='" << text << "'";
    }
    ::unsetenv(setting.name);
    EXPECT_EQ(readSettings().clientLimits.*setting.limit, fallback) << setting.name;
  }
}

// Brackets are added to IPv6 addresses in the result but refused in the input. Names are not
// looked up, and short or hexadecimal IPv4 forms such as "127.1", surrounding blanks and a zone
// such as "%lo" are refused as well.
TEST(ListenAddress, IpLiteralsOnlyWithIPv6InBrackets) {
  const std::pair<const char*, const char*> accepted[] = {
      {"0.0.0.0", "0.0.0.0:80"},
      {"127.0.0.1", "127.0.0.1:80"},
      {"192.168.1.20", "192.168.1.20:80"},
      {"::", "[::]:80"},
      {"::1", "[::1]:80"},
      {"fd00::5:1", "[fd00::5:1]:80"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:80"},
  };
  for (const auto& [host, address] : accepted) {
    const auto made = listenAddress(host, "80");
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(made) << host << ": " << made.error().message;
    EXPECT_EQ(*made, address);
  }
  for (const char* host : {"localhost", "nas.lan", "127.1", "0x7f.0.0.1", "256.0.0.1",
                           "1.2.3.4.5", "[::1]", " 127.0.0.1", "127.0.0.1 ", "fe80::1%lo",
                           "::1::2", "*", ""}) {
    const auto made = listenAddress(host, "80");
    ASSERT_FALSE(made) << host;
    EXPECT_EQ(made.error().message,
              std::string("VELLIX_LISTEN_HOST is not an IP address: ") + host);
  }
}

TEST(ListenAddress, LoopbackIsTheLocalRangeAlone) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"127.255.0.9", true},       {"::1", true},
      {"::ffff:127.0.0.2", true}, {"0.0.0.0", false},     {"::", false},
      {"10.0.0.1", false},   {"128.0.0.1", false},        {"126.255.255.255", false},
      {"::2", false},        {"::ffff:10.0.0.1", false},  {"localhost", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(isLoopbackAddress(host), loopback) << host;
}

TEST(SecondsToNanos, ClampsToTheSigned64BitRange) {
  using std::chrono::nanoseconds;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(secondsToNanos(60), nanoseconds(60'000'000'000));
  EXPECT_EQ(secondsToNanos(-5), nanoseconds(-5'000'000'000));
  // The largest 64-bit count is 9223372036854775807 nanoseconds, so 9223372036 is the last whole
  // second that fits. One second more is clamped.
  EXPECT_EQ(secondsToNanos(9223372036), nanoseconds(9223372036'000'000'000));
  EXPECT_EQ(secondsToNanos(9223372037), nanoseconds(kMax));
  EXPECT_EQ(secondsToNanos(-9223372037), nanoseconds(kMin));
  EXPECT_EQ(secondsToNanos(kMax), nanoseconds(kMax));
}

// A deadline that wrapped round would lie in the past and expire at once. The sum must stop at the
// ends of the clock's range instead.
TEST(DeadlineAfter, SaturatesInsteadOfWrappingAround) {
  using std::chrono::nanoseconds;
  const SteadyTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadlineAfter(now, nanoseconds(5)), now + nanoseconds(5));
  EXPECT_EQ(deadlineAfter(now, secondsToNanos(9300000000)), SteadyTime::max());
  // Starts 5 ns above the earliest time and goes back 10, which would land 5 ns below the range.
  EXPECT_EQ(deadlineAfter(SteadyTime::min() + nanoseconds(5), nanoseconds(-10)), SteadyTime::min());
}

// Zero and negative values mean "not set" here. The number then follows the CPUs this process may
// run on, with a floor of two, so a single-CPU machine still gets two runs.
TEST(MaxRuns, AValueOfOneOrMoreElseTheUsableCpusAndAtLeastTwo) {
  EXPECT_EQ(maxRunsFor(1), 1u);
  EXPECT_EQ(maxRunsFor(7), 7u);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Reads the mask straight from the kernel, to have a count that does not come from the code
  // under test.
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(usableCpus(), static_cast<std::size_t>(CPU_COUNT(&cpus)));
  const auto usable = static_cast<std::size_t>(std::max(CPU_COUNT(&cpus), 2));
  for (std::int64_t unset : {std::int64_t{0}, std::int64_t{-3}}) {
    EXPECT_EQ(maxRunsFor(unset), usable) << unset;
  }
}

// A positive value is taken as it is, even 1. Otherwise the budget is a quarter of physical
// memory: 4 GiB on a machine with 16 GiB.
TEST(MemoryBudget, AValueOfOneOrMoreElseAQuarterOfTheMachinesMemory) {
  EXPECT_EQ(memoryBudgetFor(1), 1u);
  EXPECT_EQ(memoryBudgetFor(268435456), 268435456u);
  // Both factors are widened before they are multiplied, so the byte count cannot overflow where
  // long has 32 bits.
  const auto machine = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                       static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (std::int64_t unset : {std::int64_t{0}, std::int64_t{-3}}) {
    EXPECT_EQ(memoryBudgetFor(unset), machine / 4) << unset;
  }
}

// The output limit can never exceed the budget in the second argument: 101 against 100 gives 100.
// Without a usable value it is a quarter of the budget, here 25.
TEST(MaxOutput, AValueOfOneOrMoreUpToTheBudgetElseAQuarterOfIt) {
  EXPECT_EQ(maxOutputFor(5, 100), 5u);
  EXPECT_EQ(maxOutputFor(100, 100), 100u);
  EXPECT_EQ(maxOutputFor(101, 100), 100u);
  EXPECT_EQ(maxOutputFor(0, 100), 25u);
  EXPECT_EQ(maxOutputFor(-1, 100), 25u);
}

TEST(UsableCpus, FollowsAnAffinityMaskNarrowerThanTheMachine) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // Looks for a CPU that is in the present mask, since CPU 0 may not be, and setting a mask
  // without a permitted CPU fails.
  std::size_t first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The count is stored and the old mask restored before anything is checked. Otherwise later
  // tests in this process, and the services they start, would inherit the single CPU.
  const std::size_t narrowed = usableCpus();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1u);
}

// The cleaning works on the text alone: "/srv/./a/../home" becomes "/srv/home" without a directory
// "a" having to exist, and ".." at the root stays at the root.
TEST(AbsoluteHomeRoot, CleansAndJoinsTheWorkingDirectory) {
  EXPECT_EQ(*absoluteHomeRoot("/srv//home/"), "/srv/home");
  EXPECT_EQ(*absoluteHomeRoot("/srv/./a/../home"), "/srv/home");
  EXPECT_EQ(*absoluteHomeRoot("/"), "/");
  EXPECT_EQ(*absoluteHomeRoot("/.."), "/");
  const std::string cwd = std::filesystem::current_path().string();
  // A working directory of "/" already ends in the slash, so adding another would make the
  // expected path "//data".
  EXPECT_EQ(*absoluteHomeRoot("data"), cwd == "/" ? "/data" : cwd + "/data");
}

// Start-up against the real binary.
struct StartCase {
  std::string name;
  test::EnvMap env;
  std::string fatal;  // the fatal line after its time prefix; empty: starts
};

// The framework builds a new fixture for each test, so each one has an empty directory of its own
// to serve as home root or to hold files.
class StartUpTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(StartUpTest, FatalHomeRootsStopTheService) {
  dir_.write("file.txt", "x");
  const std::string file = dir_.path() + "/file.txt";
  const std::string missing = dir_.path() + "/missing";
  // The messages show the cleaned path: the slash added after the file name in the first row is
  // gone. The last row relies on the default home root not existing on the machine that runs the
  // tests.
  const StartCase cases[] = {
      {"file", {{"VELLIX_HOME_ROOT", file + "/"}},
       "Nubora document/home-drive mount is not a directory: " + file},
      {"missing", {{"VELLIX_HOME_ROOT", missing}},
       "Nubora document/home-drive mount is not available at " + missing + ": stat " + missing +
           ": no such file or directory"},
      {"through a file", {{"VELLIX_HOME_ROOT", file + "/x"}},
       "Nubora document/home-drive mount is not available at " + file + "/x: stat " + file +
           "/x: not a directory"},
      {"empty means default", {{"VELLIX_HOME_ROOT", ""}},
       "Nubora document/home-drive mount is not available at /nbrapp/run/mnt/home: stat "
       "/nbrapp/run/mnt/home: no such file or directory"},
  };
  for (const auto& c : cases) {
    test::ServerProcess server(c.env);
    EXPECT_EQ(server.waitExit(), 1) << c.name;
    const std::string log = server.log();
    // The expected text is escaped first, because paths and messages contain dots and other
    // pattern characters. regex_match has to cover the whole log, so a second line would fail the
    // test too.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" +
                                                 std::regex_replace(c.fatal, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                 "\n")))
        << c.name << ": " << log;
  }
}

TEST_F(StartUpTest, HomeRootIsReportedAbsoluteAndClean) {
  dir_.mkdirs("data/home");
  std::filesystem::create_directory_symlink(dir_.path() + "/data/home", dir_.path() + "/link");
  // The path is made absolute and tidied, but the link in the last row is not replaced by its
  // target, so users see the path they configured.
  const std::pair<test::EnvMap, std::string> cases[] = {
      {{{"VELLIX_HOME_ROOT", dir_.path() + "//data/./home/"}}, dir_.path() + "/data/home"},
      {{{"VELLIX_HOME_ROOT", "data/home"}}, dir_.path() + "/data/home"},  // relative to the cwd
      {{{"VELLIX_HOME_ROOT", dir_.path() + "/link"}}, dir_.path() + "/link"},  // links kept
  };
  for (const auto& [env, expected] : cases) {
    // The second argument is the working directory of the service, which the relative row depends
    // on.
    test::ServerProcess server(env, dir_.path());
    ASSERT_TRUE(server.waitReady()) << server.log();
    test::Response health = test::fetch(server.port(), "GET", "/health");
    EXPECT_NE(health.body.find(R"("homeRoot":")" + expected + R"(")"), std::string::npos)
        << health.body;
    // The start-up line must name the same path as the health reply, and appear once.
    EXPECT_EQ(server.logLinesWith(", home=" + expected).size(), 1u) << server.log();
  }
}

// The first service stays alive to the end of the test and so keeps the port taken. The second
// logs its "listening" line before it tries to bind, so that line alone does not prove that a port
// was opened.
TEST_F(StartUpTest, PortInUseIsFatalAfterTheStartUpLine) {
  test::ServerProcess first({{"VELLIX_HOME_ROOT", dir_.path()}});
  ASSERT_TRUE(first.waitReady());
  const std::string port = std::to_string(first.port());
  test::ServerProcess second({{"VELLIX_HOME_ROOT", dir_.path()}, {"PORT", port}});
  EXPECT_EQ(second.waitExit(), 1);
  const std::string log = second.log();
  // A dot in the pattern does not match a line break, so the bind error must be on the line right
  // after the start-up line, and the final "$" makes it the last.
  EXPECT_TRUE(std::regex_search(log, std::regex("nubora-vellix listening on 127\\.0\\.0\\.1:" + port +
                                                ", home=.*\n.* listen tcp 127\\.0\\.0\\.1:" + port +
                                                ": bind: address already in use\n$")))
      << log;
}

TEST_F(StartUpTest, UnusablePortIsFatal) {
  // The text is neither a number nor a known service name, so the port lookup itself fails, before
  // any bind.
  test::ServerProcess server({{"VELLIX_HOME_ROOT", dir_.path()}, {"PORT", "http-ish"}});
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_NE(server.log().find("listen tcp 127.0.0.1:http-ish: unknown port"), std::string::npos)
      << server.log();
}

// Whether a TCP connection to `address`:`port` is accepted now.
bool accepts(const std::string& address, unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // The overload with an error code turns a refused connection into false instead of an exception.
  // make_address still throws on a text that is no IP address, so callers must pass a literal. The
  // socket closes on return.
  socket.connect({boost::asio::ip::make_address(address), port}, ec);
  return !ec;
}

// Whether a socket can be bound to `address` here.
bool canBind(const std::string& address) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor acceptor(io);
  // Port 0 lets the system pick a free port, so a port in use cannot be the reason for a failure.
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address), 0);
  acceptor.open(at.protocol(), ec);
  // Skipped when open failed, so that ec keeps the first error.
  if (!ec) acceptor.bind(at, ec);
  return !ec;
}

TEST_F(StartUpTest, TheListenHostIsTheOnlyAddressServedAndBeyondLoopbackWithoutATokenIsToldOf) {
  // A token file with content, for the row that listens on all addresses and must not be warned
  // about.
  dir_.write("token", std::string(32, 't'));
  struct Case {
    test::EnvMap env;
    std::string shown;
    bool onOtherLoopback;  // 127.0.0.2 reaches it too
    bool warned;
  };
  const Case cases[] = {
      {{{"VELLIX_LISTEN_HOST", ""}}, "0.0.0.0", true, true},
      {{{"VELLIX_LISTEN_HOST", "127.0.0.1"}}, "127.0.0.1", false, false},
      {{{"VELLIX_LISTEN_HOST", "0.0.0.0"}, {"VELLIX_TOKEN_FILE", dir_.path() + "/token"}},
       "0.0.0.0", true, false},
  };
  for (const Case& c : cases) {
    test::EnvMap env = c.env;
    env["VELLIX_HOME_ROOT"] = dir_.path();
    test::ServerProcess server(env);
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(server.waitReady()) << server.log();
    const std::string address = c.shown + ":" + std::to_string(server.port());
    EXPECT_EQ(server.logLinesWith("nubora-vellix listening on " + address + ", home=").size(), 1u)
        << server.log();
    EXPECT_EQ(accepts("127.0.0.2", server.port()), c.onOtherLoopback);
    const std::string warning = "anyone who can reach " + address +
                                " can use the home drive: no bearer token is set "
                                "(VELLIX_TOKEN_FILE) and the address is not loopback "
                                "(VELLIX_LISTEN_HOST)";
    EXPECT_EQ(server.logLinesWith(warning).size(), c.warned ? 1u : 0u) << server.log();
    // Searches for the first word alone as well, so a warning with another address or wording is
    // caught where none is due, and a second one where one is.
    EXPECT_EQ(server.logLinesWith("anyone").size(), c.warned ? 1u : 0u) << server.log();
  }
}

TEST_F(StartUpTest, AnIPv6ListenHostIsShownInBrackets) {
  if (!canBind("::1")) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  test::ServerProcess server({{"VELLIX_HOME_ROOT", dir_.path()}, {"VELLIX_LISTEN_HOST", "::1"}});
  const std::string port = std::to_string(server.port());
  ASSERT_TRUE(server.waitForLog("nubora-vellix listening on [::1]:" + port + ", home="))
      << server.log();
  bool reached = false;
  // The start-up line comes before the port is open, so a first attempt may be refused. Up to 500
  // tries with 20 ms between them allow about ten seconds.
  for (int tries = 0; tries < 500 && !reached; ++tries) {
    reached = accepts("::1", server.port());
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reached) << server.log();
  // Listening on the IPv6 loopback must not open the IPv4 one along with it.
  EXPECT_FALSE(accepts("127.0.0.1", server.port()));
  EXPECT_TRUE(server.logLinesWith("anyone").empty()) << server.log();
}

TEST_F(StartUpTest, AListenHostThatIsNoAddressIsFatal) {
  const std::regex timePrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string host : {"localhost", "127.1", "[::1]"}) {
    test::ServerProcess server({{"VELLIX_HOME_ROOT", dir_.path()}, {"VELLIX_LISTEN_HOST", host}});
    EXPECT_EQ(server.waitExit(), 1) << host;
    // The fatal line and nothing else.
    const std::string log = server.log();
    // With the time removed the whole log can be compared as plain text, without escaping the
    // brackets in "[::1]". The start-up line must not be there, so the host has to be refused
    // before it is logged.
    EXPECT_EQ(std::regex_replace(log, timePrefix, ""),
              "VELLIX_LISTEN_HOST is not an IP address: " + host + "\n")
        << log;
    // The replacement above would also accept a log without a time, so its presence is checked
    // separately.
    EXPECT_TRUE(std::regex_search(log, timePrefix)) << log;
  }
}

}  // namespace
}  // namespace nv
