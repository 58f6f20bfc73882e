// The service as a platform receives it: the release build installed into a
// fresh prefix, and the .tar.gz that cpack makes of the same layout.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;

// The files a binary may need: the C library, its maths library and the
// dynamic loader.
bool isCLibrary(const std::string& soname) {
  // The pattern must cover the whole name: "libc.so.6" and "ld-linux-x86-64.so.2" pass,
  // "libstdc++.so.6" does not. A new library has to be added here before the binary may depend on
  // it.
  static const std::regex allowed(R"((libc|libm)\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]+)");
  return std::regex_match(soname, allowed);
}

// Makes one shell word of any text. Nothing is expanded between single quotes, and a quote inside
// is written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and returns its standard output; a command that fails
// fails the test.
std::string run(const std::string& command) {
  // Error output is merged into the result, so a tool's complaint shows up in the failure message.
  // The redirection is appended as text, so in "a || b" it applies to b alone.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buffer[4096];
  // The pipe is read to its end before pclose(), which waits for the command; a command blocked on
  // a full pipe could not finish.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command killed by a signal counts as failed too. This is EXPECT and not ASSERT because a
  // fatal assertion can only stand in a function returning void; callers therefore go on with
  // whatever output there was.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// Reads the bytes unchanged, so that two files can be compared exactly. A file that cannot be
// opened gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Every file and link below `root`, relative to it, sorted.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  // Directory iteration has no fixed order, so without sorting the comparison with kLayout would
  // depend on the file system.
  std::sort(files.begin(), files.end());
  return files;
}

// Copies what the release tree already holds; "cmake --install" does not build, so that tree must
// be up to date before the tests run.
void install(const TempDir& prefix) {
  run(quoted(NV_CMAKE) + " --install " + quoted(NV_RELEASE_TREE) + " --prefix " +
      quoted(prefix.path()));
}

// Must stay sorted, since it is compared with the sorted list from filesUnder(). The comparison is
// exact: an extra installed file fails just as a missing one does.
const std::vector<std::string> kLayout = {"bin/nubora-vellix", "skill/SKILL.md"};

TEST(Install, LaysOutTheServiceAndItsSkillDocumentOnly) {
  TempDir prefix;
  install(prefix);
  EXPECT_EQ(filesUnder(prefix.path()), kLayout);
  EXPECT_EQ(readFile(prefix.path() + "/skill/SKILL.md"), readFile(NV_SKILL_SOURCE));
  EXPECT_EQ(::access((prefix.path() + "/bin/nubora-vellix").c_str(), X_OK), 0);
}

TEST(Install, BinaryNeedsNothingBeyondTheCLibrary) {
  TempDir prefix;
  install(prefix);
  const std::string dynamic =
      run("readelf -d --wide " + quoted(prefix.path() + "/bin/nubora-vellix"));

  // The group captures the name between the brackets: "Shared library: [libc.so.6]" gives
  // "libc.so.6".
  static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::vector<std::string> libraries;
  // The matches point into `dynamic`, so that string must outlive the loop and stay unchanged
  // during it.
  for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed), end; it != end; ++it) {
    libraries.push_back((*it)[1]);
  }
  // With an empty list the loop below would pass without having checked anything.
  ASSERT_FALSE(libraries.empty()) << dynamic;  // a dynamic executable, read as one
  for (const std::string& library : libraries) {
    EXPECT_TRUE(isCLibrary(library)) << "the installed binary needs " << library;
  }
  // Nor does it look for libraries in the build tree.
  EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
}

// Shared objects mapped into a running process.
std::set<std::string> loadedLibraries(pid_t pid) {
  // A library is usually mapped in several pieces, each on its own line; the set keeps one entry
  // per name.
  std::set<std::string> libraries;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // In a line of the maps file the path is the last column, so the first slash begins it.
    // Anonymous memory and entries such as [stack] have none and are skipped.
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = fs::path(line.substr(slash)).filename();
    // The text is searched for anywhere in the name, because versions follow it, as in
    // "libc.so.6".
    if (name.find(".so") != std::string::npos) libraries.insert(name);
  }
  return libraries;
}

TEST(Install, InstalledCopyServesWithoutALibraryPath) {
  TempDir prefix;
  install(prefix);
  TempDir home;
  ServerProcess server({{"VELLIX_HOME_ROOT", home.path()},
                        {"VELLIX_NUBORA_SKILL", prefix.path() + "/skill/SKILL.md"},
                        {"LD_LIBRARY_PATH", ""}},
                       "", prefix.path() + "/bin/nubora-vellix");
  ASSERT_TRUE(server.waitReady()) << server.log();

  const Response health = fetch(server.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  // VELLIX_BIN is not among the variables set above, so the last field shows the path the service
  // falls back to.
  EXPECT_EQ(health.body, R"({"homeRoot":")" + home.path() +
                             R"(","mcp":"/mcp","ok":true,"service":"nubora-vellix",)"
                             R"("vellix":"/nbrapp/pkg/content/bin/vellix"})");
  EXPECT_EQ(fetch(server.port(), "GET", "/skill").body, readFile(NV_SKILL_SOURCE));

  // Looks at the live process after it has served requests, so a library opened at run time is
  // caught as well; the binary's NEEDED entries would not list one.
  for (const std::string& library : loadedLibraries(server.pid())) {
    EXPECT_TRUE(isCLibrary(library)) << "the running service loaded " << library;
  }
}

// The packages cpack's `generator` makes of the release tree in `out`, by
// file name, sorted.
std::vector<std::string> pack(const std::string& generator, const TempDir& out) {
  run(quoted(NV_CPACK) + " -G " + generator + " --config " +
      quoted(std::string(NV_RELEASE_TREE) + "/CPackConfig.cmake") + " -B " + quoted(out.path()));
  std::vector<std::string> packages;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    // cpack also leaves its working folder in the output directory, and this check passes over it.
    // The result covers everything in `out`, so each call needs a fresh directory.
    if (entry.is_regular_file()) packages.push_back(entry.path().filename());
  }
  std::sort(packages.begin(), packages.end());
  return packages;
}

TEST(Install, PackageHoldsTheLayoutAndIsNamedWithTheVersion) {
  TempDir out;
  std::vector<std::string> packages = pack("TGZ", out);
  // Fatal, because packages[0] is used from here on.
  ASSERT_EQ(packages.size(), 1u) << "packages: " << packages.size();
  // The dash after the version closes it off: with version 1.2 a package named
  // "nubora-vellix-1.2.1-" would not match.
  EXPECT_TRUE(packages[0].starts_with(std::string("nubora-vellix-") + NV_VERSION + "-"))
      << packages[0];

  // Unpacked where the platform puts its app package, it gives the layout.
  TempDir content;
  run("tar -xzf " + quoted(out.path() + "/" + packages[0]) + " -C " + quoted(content.path()));
  // The same list as for a plain install, so the archive must have no enclosing top folder.
  EXPECT_EQ(filesUnder(content.path()), kLayout);
  EXPECT_EQ(readFile(content.path() + "/skill/SKILL.md"), readFile(NV_SKILL_SOURCE));
}

// The Debian packages, as `apt install ./PACKAGE.deb` takes them.
class DebianPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    // run() fails the test on a non-zero exit, so "|| echo none" turns a missing tool into an
    // ordinary answer. When the tool exists, its path is printed instead.
    if (run("command -v dpkg-deb || echo none").starts_with("none")) {
      GTEST_SKIP() << "dpkg-deb is not installed: this is no Debian machine";
    }
    arch_ = run("dpkg --print-architecture");
    // Drops the newline that ends the command's output, which would otherwise end up in the file
    // names. If nothing but newlines came back, npos + 1 is 0 and the string becomes empty.
    arch_.erase(arch_.find_last_not_of('\n') + 1);
    const std::vector<std::string> made = pack("DEB", out_);
    // In the sorted order of pack(), because '-' comes before '_' in ASCII, which puts the lite
    // package first.
    const std::vector<std::string> expected = {
        std::string("nubora-vellix-lite_") + NV_VERSION + "_" + arch_ + ".deb",
        std::string("nubora-vellix_") + NV_VERSION + "_" + arch_ + ".deb"};
    ASSERT_EQ(made, expected);
  }

  std::string deb(const std::string& name) const {
    return out_.path() + "/" + name + "_" + NV_VERSION + "_" + arch_ + ".deb";
  }

  // The files and links the package installs (no folders), sorted.
  std::vector<std::string> contents(const std::string& name) {
    std::vector<std::string> files;
    std::istringstream listing(run("dpkg-deb -c " + quoted(deb(name))));
    for (std::string line; std::getline(listing, line);) {
      // Each line begins with the permissions, where a leading "d" marks a folder.
      if (line.starts_with("d")) continue;
      const std::size_t path = line.find(" ./");
      // Skips the blank and the dot, so " ./usr/bin/x" is kept as "/usr/bin/x".
      files.push_back(line.substr(path + 2));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string field(const std::string& name, const std::string& key) {
    std::string value = run("dpkg-deb -f " + quoted(deb(name)) + " " + key);
    value.erase(value.find_last_not_of('\n') + 1);
    return value;
  }

  TempDir out_;
  std::string arch_;
};

TEST_F(DebianPackages, HoldTheServiceAndTheStandInEachWithWhatItNeeds) {
  EXPECT_EQ(contents("nubora-vellix"),
            (std::vector<std::string>{
                "/lib/systemd/system/nubora-vellix@.service", "/usr/bin/nubora-vellix",
                "/usr/share/doc/nubora-vellix/README.md", "/usr/share/doc/nubora-vellix/changelog.gz",
                "/usr/share/doc/nubora-vellix/copyright",
                "/usr/share/nubora-vellix/SKILL.md", "/usr/share/nubora-vellix/example.env"}));
  EXPECT_EQ(contents("nubora-vellix-lite"),
            (std::vector<std::string>{"/usr/bin/vellix-lite",
                                      "/usr/share/doc/nubora-vellix-lite/changelog.gz",
                                      "/usr/share/doc/nubora-vellix-lite/copyright"}));
  EXPECT_EQ(field("nubora-vellix", "Version"), NV_VERSION);
  // The service links the C library only; the stand-in needs its libraries.
  EXPECT_TRUE(std::regex_match(field("nubora-vellix", "Depends"), std::regex(R"(libc6( \(>= [0-9.]+\))?)")))
      << field("nubora-vellix", "Depends");
  EXPECT_EQ(field("nubora-vellix", "Suggests"), "nubora-vellix-lite");
  // Looked up as parts of the text, so a package name with a number attached, such as "libzip4",
  // or a version condition behind it still matches.
  const std::string liteNeeds = field("nubora-vellix-lite", "Depends");
  for (const char* library : {"libc6", "libzip", "libpugixml", "libstdc++"}) {
    EXPECT_NE(liteNeeds.find(library), std::string::npos) << liteNeeds;
  }

  // The example environment file sets what a plain Debian machine lacks, and
  // the unit runs what the package installs with such a file.
  TempDir unpacked;
  // Only unpacks the files; the package is not installed and none of its scripts run, so the test
  // needs no root rights.
  run("dpkg-deb -x " + quoted(deb("nubora-vellix")) + " " + quoted(unpacked.path()));
  const std::string env = readFile(unpacked.path() + "/usr/share/nubora-vellix/example.env");
  // The newline in front ties each setting to the start of a line, so one that is commented out
  // does not count. Where a newline follows too, the whole value is fixed; the two paths under
  // /home/USER/ are open at the end.
  for (const char* setting :
       {"\nVELLIX_HOME_ROOT=/home/USER/", "\nVELLIX_BIN=/usr/bin/vellix-lite\n",
        "\nVELLIX_NUBORA_SKILL=/usr/share/nubora-vellix/SKILL.md\n",
        "\nVELLIX_TOKEN_FILE=/home/USER/.config/", "\nVELLIX_LISTEN_HOST=127.0.0.1\n"}) {
    EXPECT_NE(env.find(setting), std::string::npos) << setting;
  }
  EXPECT_EQ(readFile(unpacked.path() + "/usr/share/nubora-vellix/SKILL.md"),
            readFile(NV_SKILL_SOURCE));
  const std::string unit = readFile(unpacked.path() + "/lib/systemd/system/nubora-vellix@.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/nubora-vellix\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironmentFile=/etc/nubora-vellix/%i.env\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=%i\n"), std::string::npos) << unit;
}

TEST_F(DebianPackages, PassLintianWithoutErrors) {
  if (run("command -v lintian || echo none").starts_with("none")) {
    GTEST_SKIP() << "lintian is not installed (scripts/bootstrap.sh --tests installs it)";
  }
  // Warnings are shown, errors fail.
  std::cout << run("lintian --fail-on error " + quoted(deb("nubora-vellix")) + " " +
                   quoted(deb("nubora-vellix-lite")));
}

}  // namespace
}  // namespace nv::test
