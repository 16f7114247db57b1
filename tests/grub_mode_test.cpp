// The GRUB configuration mode of the built program, on the real path
// /etc/grub.d/40_custom inside a private mount namespace.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "internal/platform/process.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras {
namespace {

namespace fs = std::filesystem;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::ReplaceFile;
using testsupport::TempDir;
using testsupport::WriteScript;

// Must match byte for byte what main prints on success.
constexpr const char* kCustom = "/etc/grub.d/40_custom";
constexpr const char* kSuccess = "ISO boot entry saved; previous marked Dizezud entries replaced.\n";
// Must match main's message for any argument count other than four, argv[0] included.
constexpr const char* kUsage = "Expected Dizezud executable and ISO path\n";

const std::string kHeader = "#!/bin/sh\nexec tail -n +3 $0\nmenuentry \"Mine\" {\n}\n";

// Wraps an entry body in the markers the mode looks for; block("a.iso", "x\n") gives the start
// line naming a.iso, then "x\n", then the end line naming a.iso.
std::string block(const std::string& name, const std::string& body) {
  return "# >>> velmoras-narvels start: " + name + " <<<\n" + body + "# >>> velmoras-narvels end: " + name + " <<<\n";
}

// Inside the namespace: a private /etc with an empty /etc/grub.d and a user
// database whose target user (alice, through SUDO_USER) lives in `home`, so
// that the start-up's hand-back of ~/.config stays inside the test.
class GRUBMode {
 public:
  // home becomes alice's home in the user database; bin holds the tool script and the args file it
  // writes.
  TempDir home, bin;
  // Initialised from bin, which is declared before it and so constructed first; reordering the
  // members would read an unbuilt bin.
  std::string tool = bin / "dizezud";

  // Throws on a failed mount so a test stops before writing into an /etc that is not the overlay;
  // /etc/grub.d gets its own tmpfs only once the overlay exists.
  GRUBMode() {
    if (!testsupport::OverlayDir("/etc")) throw std::runtime_error("cannot overlay /etc");
    fs::create_directories("/etc/grub.d");
    if (!testsupport::MountTmpfs("/etc/grub.d")) throw std::runtime_error("cannot mount /etc/grub.d");
    // Limits user and group lookups to the replaced files, so alice resolves to uid 1001 and the
    // temporary home.
    ReplaceFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
    ReplaceFile("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::" + home.Path() + ":/bin/bash\n");
    ReplaceFile("/etc/group", "root:x:0:\nalice:x:1001:\n");
    // The remaster tool: progress on standard error, the entry in colour
    // among other text on standard output; $TOOL_STATUS ends it.
    WriteScript(tool, "printf '%s\\n' \"$*\" >\"" + bin / "args" + "\"\n" +
                          "echo 'dizezud: inspecting the ISO' >&2\n"
                          "iso=$(basename \"$3\")\n"
                          "printf '\\033[1mGRUB entry for %s\\033[0m\\n' \"$iso\"\n"
                          "printf '\\033[36m# >>> velmoras-narvels start: %s <<<\\033[0m\\n' \"${TOOL_NAME:-$iso}\"\n"
                          "printf 'menuentry \"Live %s\" {\\n  loopback loop %s\\n}\\n' \"$iso\" \"$3\"\n"
                          "printf '\\033[36m# >>> velmoras-narvels end: %s <<<\\033[0m\\n' \"${TOOL_NAME:-$iso}\"\n"
                          "echo 'done.'\n"
                          "if [ -n \"$TOOL_LEAVE\" ]; then sleep 600 & echo $! >\"$TOOL_LEAVE\"; fi\n"
                          "exit \"${TOOL_STATUS:-0}\"\n");
  }

  // exit is empty for status 0, the exit message otherwise, and "not started" when the program
  // could not be launched, so an empty-exit check still fails then.
  struct Outcome {
    std::string out, err, exit;  // exit: empty for status 0
  };

  // The program with `args`, without any display: a GUI start fails loudly.
  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    // Drops display variables so any GUI start fails without a window, the SUDO_ and PKEXEC_UID
    // variables so only the SUDO_USER set below names the target user, and XDG_CONFIG_HOME so the
    // configuration directory follows alice's home.
    std::vector<std::string> env;
    for (auto& e : platform::Environ()) {
      if (!e.starts_with("QT_QPA_PLATFORM=") && !e.starts_with("WAYLAND_DISPLAY=") && !e.starts_with("DISPLAY=") &&
          !e.starts_with("SUDO_") && !e.starts_with("PKEXEC_UID=") && !e.starts_with("XDG_CONFIG_HOME=")) {
        env.push_back(e);
      }
    }
    // A display name that cannot be opened, so a start that reaches the GUI ends with the platform
    // plugin error the tests look for.
    env.push_back("DISPLAY=:velmoras-none");
    env.push_back("SUDO_USER=alice");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const char* gui = std::getenv("VELMORAS_GUI");
    auto run = platform::RunCollect({.path = gui ? gui : "velmoras-gui",
                                     .args = args,
                                     .env = env,
                                     .out = platform::Stdio::Pipe,
                                     .err = platform::Stdio::Pipe});
    if (!run) return {"", run.error().Message(), "not started"};
    return {run->out, run->err, run->exit ? run->exit->Message() : ""};
  }

  // The script writes args before anything else, so its presence tells whether the tool was
  // started at all; it lingers between runs unless removed.
  bool ToolRan() const { return Exists(bin / "args"); }
};

// Permission bits including setuid, setgid and sticky; a failed stat leaves st zeroed, so a
// missing file reads as 0.
int modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

TEST(GRUBModeTest, WritesTheEntryOfTheISO) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  GRUBMode m;
  const std::string old = kHeader + block("old.iso", "menuentry \"Old\" {\n}\n") + "# kept\n";
  ReplaceFile(kCustom, old, 0755);
  // A temporary file of the kind an interrupted edit leaves; the directory listing below shows the
  // run removes it.
  ReplaceFile("/etc/grub.d/.velmoras-grub-2841", "half an entry", 0600);  // left by a killed edit

  auto r = m.Run({"--configure-narvels-grub", m.tool, "/home/dizezud/live.iso"});
  ASSERT_EQ(r.exit, "") << r.err;
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_NE(r.err.find("dizezud: inspecting the ISO\n"), std::string::npos) << r.err;  // passed through
  // The mode passes the image path to the tool unchanged, after `tools grub40`.
  EXPECT_EQ(ReadFile(m.bin / "args"), "tools grub40 /home/dizezud/live.iso\n");
  // Only the marked block from the tool's output lands: the title line, colour codes and "done."
  // are dropped, the old block is replaced where it stood and the "# kept" line after it stays.
  EXPECT_EQ(ReadFile(kCustom), kHeader +
                                   block("live.iso",
                                         "menuentry \"Live live.iso\" {\n  loopback loop /home/dizezud/live.iso\n}\n") +
                                   "# kept\n");
  // The backup is the file as it was, written with mode 0644 while the edited file keeps its 0755.
  EXPECT_EQ(ReadFile(std::string(kCustom) + ".velmoras-gui.bak"), old);
  EXPECT_EQ(modeOf(kCustom), 0755);
  EXPECT_EQ(modeOf(std::string(kCustom) + ".velmoras-gui.bak"), 0644);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/etc/grub.d")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"40_custom", "40_custom.velmoras-gui.bak"}));

  // The environment was prepared first: the target user's configuration
  // directory exists and is theirs.
  struct stat st {};
  // main's start-up runs before the mode is chosen, so alice's .config exists under her home and
  // belongs to uid 1001.
  ASSERT_EQ(::stat((m.home / ".config").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
}

// The tool starts a background sleep that inherits its output streams; the mode must still return
// once the tool itself exits.
TEST(GRUBModeTest, ToolLeavingAProcessBehindDoesNotKeepTheMode) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  GRUBMode m;
  ReplaceFile(kCustom, kHeader);
  const std::string leftover = m.bin / "leftover";
  GRUBMode::Outcome r;
  std::atomic<bool> returned = false;
  std::thread run([&] {
    r = m.Run({"--configure-narvels-grub", m.tool, "/home/dizezud/live.iso"}, {"TOOL_LEAVE=" + leftover});
    returned = true;
  });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return returned.load(); }));
  const std::string pid = ReadFile(leftover);
  // The sleep is killed in every case, so join cannot wait out its 600 seconds; an empty pid file
  // means the script never got that far.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  run.join();
  EXPECT_EQ(r.exit, "") << r.err;
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_NE(ReadFile(kCustom).find("menuentry \"Live live.iso\""), std::string::npos);
}

TEST(GRUBModeTest, FailuresGoToStandardError) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  GRUBMode m;
  const std::string old = kHeader + block("old.iso", "");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {"tool fails", {"TOOL_STATUS=3"}, "generate ISO boot entry: exit status 3\n"},
      {"entry for another ISO", {"TOOL_NAME=other.iso"},
       "Dizezud did not return exactly one marked entry for the selected ISO\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same file and must leave it as it was, with no backup written.
    ReplaceFile(kCustom, old);
    auto r = m.Run({"--configure-narvels-grub", m.tool, "/home/dizezud/live.iso"}, c.env);
    EXPECT_EQ(r.exit, "exit status 1") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // ends_with, because the tool's own progress lines come first on standard error.
    EXPECT_TRUE(r.err.ends_with(c.err)) << c.name << ": " << r.err;
    EXPECT_EQ(ReadFile(kCustom), old) << c.name;
    EXPECT_FALSE(Exists(std::string(kCustom) + ".velmoras-gui.bak")) << c.name;
  }

  // 40_custom becomes a symlink to a regular file; the mode must refuse it before starting the
  // tool, so the args file from earlier runs is removed first.
  fs::remove(kCustom);
  ReplaceFile("/etc/grub.d/real", old);
  fs::create_symlink("/etc/grub.d/real", kCustom);
  fs::remove(m.bin / "args");
  auto r = m.Run({"--configure-narvels-grub", m.tool, "/home/dizezud/live.iso"});
  EXPECT_EQ(r.exit, "exit status 1");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "/etc/grub.d/40_custom must be a regular file\n");
  EXPECT_FALSE(m.ToolRan());
}

TEST(GRUBModeTest, ArgumentCount) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  GRUBMode m;
  ReplaceFile(kCustom, kHeader);
  // Two, three and five arguments in all: each gets only the usage message, with nothing from a
  // window system.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--configure-narvels-grub"},
           {"--configure-narvels-grub", m.tool},
           {"--configure-narvels-grub", m.tool, "/home/dizezud/live.iso", "extra"},
       }) {
    auto r = m.Run(args);
    EXPECT_EQ(r.exit, "exit status 1") << args.size();
    EXPECT_EQ(r.out, "") << args.size();
    EXPECT_EQ(r.err, kUsage) << args.size();  // nothing from a window system
  }
  EXPECT_FALSE(m.ToolRan());

  // Anywhere but first, the option does not select the mode: the GUI starts
  // (and, without a display, aborts; no core file wanted).
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  // The option must be argv[1] exactly: after another argument, or with "=1" attached, the GUI
  // starts and dies for lack of a display.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--verbose", "--configure-narvels-grub", m.tool, "/home/dizezud/live.iso"},
           {"--configure-narvels-grub=1", m.tool, "/home/dizezud/live.iso"},
       }) {
    auto r = m.Run(args);
    EXPECT_NE(r.exit, "") << args[0];
    EXPECT_NE(r.err.find("platform plugin"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("Expected Dizezud"), std::string::npos) << args[0];
  }
  EXPECT_FALSE(m.ToolRan());
  EXPECT_EQ(ReadFile(kCustom), kHeader);
}

// Qt options on the command line must not reach the toolkit; if they did, the plugin error would
// name velmoras-bogus.
TEST(GRUBModeTest, TheGUITakesNoToolkitOptionsFromTheCommandLine) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  GRUBMode m;
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  // Taken, either option would change which platform plugin is looked for,
  // and the failure without a display would name it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-platform", "velmoras-bogus"},
           {"-platformpluginpath", "/velmoras-bogus"},
       }) {
    auto r = m.Run(args);
    EXPECT_NE(r.exit, "") << args[0];
    EXPECT_NE(r.err.find("platform plugin"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("velmoras-bogus"), std::string::npos) << args[0] << ": " << r.err;
  }
}

}  // namespace
}  // namespace velmoras
