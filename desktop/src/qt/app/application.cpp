#include "qt/app/application.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QString>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

#include "lib/runtime_context.hpp"
#include "lib/wireguard_refresh.hpp"
#include "log/log.hpp"
#include "models/registration.hpp"
#include "qt/app/message_forwarder.hpp"
#include "qt/app/resources.hpp"
#include "qt/app/widget_style.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {
namespace {

// QApplication keeps references to argc and argv for its whole life and may take Qt's own
// options out of them, so they get storage of their own that outlives it.
struct Arguments {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    int count = 0;

    Arguments(int argc, char** argv) : storage(argv, argv + argc), count(argc) {
        for (auto& argument : storage) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
    }
};

}  // namespace

void set_desktop_file_name(const char* name) {
    QGuiApplication::setDesktopFileName(QString::fromUtf8(name));
}

void run_application(Runtime& runtime, int argc, char** argv) {
    const EnterRuntime entered(runtime);

    log::init_from_env();
    runtime.spawn(refresh_wireguard_at_start(runtime));
    install_message_forwarder();
    register_resources();
    set_desktop_file_name(kDesktopFileName);
    register_qml_types();

    static Arguments arguments(argc, argv);
    auto application = std::make_unique<QApplication>(arguments.count, arguments.pointers.data());
    use_breeze_widget_style();
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->load(QUrl(QString::fromUtf8(kMainDocument)));
    QApplication::exec();

    engine.reset();
    application.reset();
}

}  // namespace orvik::desktop
