// The install tree: `cmake --install` of this build into a temporary prefix, checked as a
// desktop would use it, and the installed program started from there. Nothing is installed
// into the system.

#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app/main.h"
#include "app/runtime/composition.h"
#include "app/ui/icons.h"

namespace velko {
namespace {

namespace fs = std::filesystem;

// Side lengths in pixels, shared by the file list check and the picture check. Each one maps to
// one folder: 48 gives share/icons/hicolor/48x48/apps/, so a size added here must also be
// installed.
constexpr int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256, 512};
const std::string ICON_NAME = std::string(DESKTOP_FILE_NAME) + ".png";
// Relative to the prefix and with forward slashes, the form installed_files() returns, so these
// paths can be compared with its set directly.
const std::string ENTRY = "share/applications/" + std::string(DESKTOP_FILE_NAME) + ".desktop";
const std::string METAINFO = "share/metainfo/example.velko.VelkoAiDownloader.metainfo.xml";
const std::string KEY = "share/velkoaidownloader/resources/velko_v2_public.pem";

// Binary mode keeps the bytes as they are, which the key comparison and the PNG signature check
// rely on. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An exit code of -1 stands for a tool that did not start or that crashed, so a check for 0 fails
// in both cases.
struct ToolRun {
  int exit_code = -1;
  std::string output;
};

ToolRun run_tool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  // A tool that is not installed ends here; the reason goes into the output, which the callers
  // print with their failed check.
  if (!process.waitForStarted(60000)) return {-1, program.toStdString() + ": " + process.errorString().toStdString()};
  process.waitForFinished(240000);
  // After a crash QProcess has no meaningful exit code, so -1 replaces it.
  const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return {code, process.readAll().toStdString()};
}

// The window icon at `size` pixels; the sizes it does not hold are its "brand" painting.
QImage application_icon_image(int size) {
  QPixmap pixmap = ui::application_icon().pixmap(QSize(size, size));
  // QIcon may hand back a smaller pixmap than the one asked for, so the size tells whether the
  // icon really holds this one.
  if (pixmap.size() != QSize(size, size)) {
    pixmap = ui::icon_pixmap(QStringLiteral("brand"), size, QString::fromLatin1(ui::VELKO_BLUE),
                             QString::fromLatin1(ui::VELKO_ORANGE));
  }
  // QImage equality depends on the format too; both sides of the icon comparison are brought to
  // ARGB32.
  return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    // A subfolder of the temporary folder, so that the profiles InstalledProgramTest creates
    // beside it never show up among the installed files.
    prefix = fs::path(_dir.path().toStdString()) / "prefix";
    const ToolRun install = run_tool(QStringLiteral(VELKO_CMAKE_COMMAND),
                            {QStringLiteral("--install"), QStringLiteral(VELKO_BINARY_DIR), QStringLiteral("--prefix"),
                             QString::fromStdString(prefix.string())});
    // A fatal failure in SetUp keeps the test body from running on a partial tree.
    ASSERT_EQ(install.exit_code, 0) << install.output;
  }

  // Folders are left out, so an empty one goes unnoticed; the set makes the order of the directory
  // walk irrelevant.
  std::set<std::string> installed_files() const {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
      if (!entry.is_directory()) found.insert(fs::relative(entry.path(), prefix).generic_string());
    }
    return found;
  }

  QString at(const std::string& relative) const { return QString::fromStdString((prefix / relative).string()); }

  QTemporaryDir _dir;
  fs::path prefix;
};

// Compares the whole set of files, so a missing file and an extra one both fail, then checks the
// content of the ones a desktop reads.
TEST_F(InstallTest, InstallsTheProgramAndWhatItNeedsOnly) {
  std::set<std::string> expected = {"bin/VelkoAiDownloader", KEY, ENTRY, METAINFO, "share/man/man1/VelkoAiDownloader.1"};
  // The picture is expected only when the source tree has it. VELKO_SOURCE_DIR must be a string
  // literal, as it is joined to the path by the compiler.
  if (fs::exists(VELKO_SOURCE_DIR "/app/assets/qrcode.png")) expected.insert("share/velkoaidownloader/assets/qrcode.png");
  for (int size : ICON_SIZES) {
    const std::string n = std::to_string(size);
    expected.insert("share/icons/hicolor/" + n + "x" + n + "/apps/" + ICON_NAME);
  }
  // Nothing else: no demo, tests, benchmarks, tools or build helpers.
  EXPECT_EQ(installed_files(), expected);

  // The struct keyword is needed because the function stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat((prefix / "bin/VelkoAiDownloader").c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  EXPECT_EQ(read_file(prefix / KEY), read_file(VELKO_SOURCE_DIR "/app/api/resources/velko_v2_public.pem"));

  const ToolRun entry = run_tool(QStringLiteral("desktop-file-validate"), {at(ENTRY)});
  EXPECT_EQ(entry.exit_code, 0) << entry.output;
  // The validator can print warnings and hints and still exit with 0, so silence is required as
  // well.
  EXPECT_EQ(entry.output, "");
  const ToolRun metainfo = run_tool(QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), at(METAINFO)});
  EXPECT_EQ(metainfo.exit_code, 0) << metainfo.output;
  // The tree's checks too: the file's name against its id, the entry it launches.
  const ToolRun tree = run_tool(QStringLiteral("appstreamcli"),
                       {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), QString::fromStdString(prefix.string())});
  EXPECT_EQ(tree.exit_code, 0) << tree.output;

  // The entry starts the installed program with its icon, and names the window's class.
  const std::string desktop = read_file(prefix / ENTRY);
  // The newlines at both ends pin the whole line: an Exec with an added argument would not match.
  EXPECT_NE(desktop.find("\nExec=VelkoAiDownloader\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=" + std::string(DESKTOP_FILE_NAME) + "\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nStartupWMClass=VelkoAiDownloader\n"), std::string::npos) << desktop;

  // The metadata's release is the program's own version (APP_VERSION "V1.23" for 1.23.x).
  const std::string xml = read_file(prefix / METAINFO);
  // The first release element in the file counts. The third number must be there but is not
  // captured, so 1.23.4 yields 1 and 23, joined below to "V1.23".
  const QRegularExpressionMatch release =
      QRegularExpression(QStringLiteral("<release version=\"(\\d+)\\.(\\d+)\\.\\d+\"")).match(QString::fromStdString(xml));
  ASSERT_TRUE(release.hasMatch()) << xml;
  EXPECT_EQ("V" + release.captured(1).toStdString() + "." + release.captured(2).toStdString(), runtime::APP_VERSION);
  EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + std::string(DESKTOP_FILE_NAME) + ".desktop</launchable>"),
            std::string::npos);

  const std::string manual = read_file(prefix / "share/man/man1/VelkoAiDownloader.1");
  // The search runs on the page's source, not its rendering, so a name broken up by roff escapes
  // would not be found.
  for (const char* named : {".SH FILES", ".SH ENVIRONMENT", ".SH EXIT STATUS", "session.dat", "data-protection.key",
                            "XDG_CONFIG_HOME", "XDG_DATA_HOME", "LOCALAPPDATA", "velko_v2_public.pem"}) {
    EXPECT_NE(manual.find(named), std::string::npos) << named;
  }
}

TEST_F(InstallTest, IconsAreTheWindowIconAtEachSize) {
  for (int size : ICON_SIZES) {
    const std::string n = std::to_string(size);
    const QString file = at("share/icons/hicolor/" + n + "x" + n + "/apps/" + ICON_NAME);
    // Checks the eight signature bytes themselves, independently of what Qt's reader accepts.
    ASSERT_EQ(read_file(file.toStdString()).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << size;
    QImageReader reader(file);
    EXPECT_EQ(reader.format(), QByteArray("png")) << size;
    const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
    // A failed read gives a null image, whose size differs; stopping here keeps the pixel loops
    // inside the image.
    ASSERT_EQ(image.size(), QSize(size, size)) << size;

    int opaque = 0;
    int clear = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const int alpha = qAlpha(image.pixel(x, y));
        opaque += alpha == 255;
        clear += alpha == 0;
      }
    }
    // Guards against a blank picture: at 16 pixels 256 / 10 is 25, so at least 26 pixels must be
    // fully opaque.
    EXPECT_GT(opaque, size * size / 10) << size;
    EXPECT_GT(clear, 0) << size;

    const QImage expected = application_icon_image(size);
    EXPECT_TRUE(image == expected) << "the icon of " << size << " pixels is not the window icon's picture";
  }
}

// The installed program, started from the prefix on a profile of its own, offscreen and in a
// network namespace of its own (the default service host is looked up, and that must not leave
// this machine). Qt's painting log names each window it flushes to the screen.
class InstalledProgramTest : public InstallTest {
 protected:
  void SetUp() override {
    // Tried before the install, so a machine without the right to do this skips without paying for
    // it.
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("true")}) != 0) {
      GTEST_SKIP() << "needs a network namespace (root), so that nothing leaves loopback";
    }
    InstallTest::SetUp();
  }

  // Runs after a failed assertion too, so the program is gone before the temporary folder is
  // removed.
  void TearDown() override { stop(); }

  void start(const std::string& profile) {
    const fs::path root = fs::path(_dir.path().toStdString()) / profile;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root / folder);
    ::chmod((root / "runtime").c_str(), 0700);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "qt.widgets.painting.info=true");
    env.insert("HOME", QString::fromStdString((root / "home").string()));
    env.remove("LOCALAPPDATA");
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((root / "cache").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "runtime").string()));
    env.remove("SSLKEYLOGFILE");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(QString::fromStdString(root.string()));
    process.setProgram(QStringLiteral("unshare"));
    // unshare replaces itself with the program, so terminate() and the process state concern the
    // program and not a wrapper.
    process.setArguments({QStringLiteral("--net"), at("bin/VelkoAiDownloader")});
    process.start();
    ASSERT_TRUE(process.waitForStarted(60000)) << process.errorString().toStdString();
  }

  // The class of the first window flushed to the screen; empty when the time is up or the
  // program has ended first.
  std::string first_flushed_window() {
    static const QRegularExpression flush(QStringLiteral("Flushing QRegion\\(.*\\) of ([A-Za-z_:]+)\\("));
    QElapsedTimer timer;
    timer.start();
    // The match runs over all output so far, so a log line split between two reads is found once
    // its rest arrives. It also comes before the state check, so the last words of an ended
    // program still count.
    while (true) {
      const QRegularExpressionMatch match = flush.match(QString::fromStdString(output));
      if (match.hasMatch()) return match.captured(1).toStdString();
      if (process.state() == QProcess::NotRunning || timer.elapsed() > 120000) return {};
      // Besides waiting, this lets QProcess notice output and exit, as no event loop is running
      // here.
      process.waitForReadyRead(100);
      output += process.readAll().toStdString();
    }
  }

  void stop() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    // A program that ignores the polite request for 30 seconds is killed.
    if (!process.waitForFinished(30000)) {
      process.kill();
      process.waitForFinished(30000);
    }
  }

  QProcess process;
  std::string output;
};

TEST_F(InstalledProgramTest, FindsItsKeyInThePrefixAndPaintsItsMainWindow) {
  start("profile");
  ASSERT_EQ(first_flushed_window(), "velko::ui::MainWindow") << output;
  // The same QProcess is started again below, which requires the first run to have ended.
  stop();

  // Without the installed key nothing else stands in for it: the start fails with its box.
  fs::remove(prefix / KEY);
  // Otherwise the first run's MainWindow line would still match and hide what the second run
  // shows.
  output.clear();
  // A fresh profile, so nothing the first run stored can influence this start.
  start("another");
  ASSERT_EQ(first_flushed_window(), "QMessageBox") << output;
}

}  // namespace
}  // namespace velko
