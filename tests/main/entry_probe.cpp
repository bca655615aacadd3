// The program's entry as the launcher starts it, in a process of its own and with no
// application object made beforehand, over the real composition with a key file that does
// not exist. What the user would be shown is written to the standard output instead:
//   "compose"                    the composition began (the profile was taken);
//   "waiting"                    the start waits for a copy on the same profile to end;
//   "box|<title>|<text>|<button>|<icon sizes>"   a start-up message box.
// The exit code is run_main's.

#include <QAbstractButton>
#include <QIcon>
#include <QMessageBox>

#include <cstdio>
#include <string>

#include "app/main.h"
#include "app/runtime/settings.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  velko::MainOptions options;
  options.create_services = [] {
    say("compose");
    velko::ApiSettings::Options settings;
    settings.public_key_path = "/nonexistent/velko_v2_public.pem";
    return velko::runtime::create_desktop_services(velko::ApiSettings(settings));
  };
  options.on_profile_wait = [] { say("waiting"); };
  options.run_box = [](QMessageBox& box) {
    const QAbstractButton* ok = box.button(QMessageBox::Ok);
    say("box|" + box.windowTitle().toStdString() + "|" + box.text().toStdString() + "|" +
        (ok ? ok->text().toStdString() : std::string()) + "|" +
        std::to_string(box.windowIcon().availableSizes().size()));
  };
  return velko::run_main(argc, argv, options);
}
