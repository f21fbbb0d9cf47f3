#include "AdminView.hpp"
#include "LocalLANAddresses.hpp"
#include "ServerHostRuntime.hpp"
#include "ServerTheme.hpp"

#include "Store/SQLiteLibraryStore.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <ctime>

using namespace tolvar;

namespace {

double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The offscreen application, made once for the whole run.
QApplication& application() {
    static int argc = 1;
    static char name[] = "AdminPageBenchmarks";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto* made = new QApplication(argc, argv);
        ServerTheme::apply(*made);
        return made;
    }();
    return *app;
}

// Four LAN interfaces beside loopback and a link-local address, as getifaddrs lists them.
class FourInterfaces {
public:
    FourInterfaces() {
        constexpr std::array<const char*, 6> addresses{"127.0.0.1",   "192.168.1.20",  "10.0.0.5",
                                                       "169.254.3.4", "192.168.1.100", "172.16.0.9"};
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            v4_[i].sin_family = AF_INET;
            ::inet_pton(AF_INET, addresses[i], &v4_[i].sin_addr);
            items_[i].ifa_name = const_cast<char*>("if");
            items_[i].ifa_flags = IFF_UP | IFF_RUNNING | (i == 0 ? IFF_LOOPBACK : 0);
            items_[i].ifa_addr = reinterpret_cast<sockaddr*>(&v4_[i]);
            items_[i].ifa_next = i + 1 < addresses.size() ? &items_[i + 1] : nullptr;
        }
    }
    FourInterfaces(const FourInterfaces&) = delete;
    FourInterfaces& operator=(const FourInterfaces&) = delete;
    const ifaddrs* head() const { return &items_[0]; }

private:
    std::array<ifaddrs, 6> items_{};
    std::array<sockaddr_in, 6> v4_{};
};

// A redraw of the window on the connections page with four LAN rows (interfaces listed and QR
// images made again each time) and a stored external address; the server's local check is passed
// by the tests' stand-in child.
void BM_ConnectionsPageRedraw(benchmark::State& state) {
    application();
    QTemporaryDir folder;
    const auto database = folder.filePath("library.sqlite");
    {
        SQLiteLibraryStore store(std::filesystem::path(database.toStdString()));
        QDir(folder.path()).mkpath("Music");
        store.rootID(std::filesystem::path(folder.filePath("Music").toStdString()));
        store.upsertServerEndpoint(ServerEndpoint{ServerEndpointKind::wan, "https://music.example.com",
                                                  ServerEndpointState::reachable, std::nullopt, "checked"});
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const auto port = probe.serverPort();
    probe.close();
    const auto gates = folder.filePath("stand-in");
    QDir().mkpath(gates);
    QFile(gates + "/ready").open(QIODevice::WriteOnly);
    QFile(gates + "/answer").open(QIODevice::WriteOnly);
    qputenv("STANDIN_DIR", gates.toUtf8());
    qputenv("STANDIN_PORT", QByteArray::number(port));
    auto& host = ServerHostRuntime::shared();
    host.setProbePort(port);

    const FourInterfaces interfaces;
    AdminView view;
    view.resize(1060, 720);
    view.setDatabasePath(database);
    view.setServerExecutable(
        QStringLiteral(TOLVAR_SOURCE_DIR_PATH "/Tests/Admin/Fixtures/stand-in-server.py"));
    // The system's list is read at every redraw as in the app; the rows come from the four above.
    view.setLANAddressSource([&interfaces](int serverPort) {
        benchmark::DoNotOptimize(LocalLANAddresses::endpoints(serverPort));
        return LocalLANAddresses::endpoints(interfaces.head(), serverPort);
    });
    view.refresh(false);
    view.selectSection(AdminView::Section::connections);
    view.show();
    const bool ready = state.range(0) != 0;
    if (ready) view.startServer(false);
    QElapsedTimer waited;
    waited.start();
    while (ready && !host.localHealthCheckPassed() && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (ready && !host.localHealthCheckPassed()) {
        state.SkipWithError("the stand-in server did not pass its local check");
    } else {
        // Thread CPU time per phase: the build of the widgets, then their layout and the
        // removal of the old ones.
        double build = 0;
        double settle = 0;
        for (auto _ : state) {
            const auto start = cpuSeconds();
            view.selectSection(AdminView::Section::connections);
            const auto built = cpuSeconds();
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            settle += cpuSeconds() - built;
            build += built - start;
            if (state.range(1)) benchmark::DoNotOptimize(view.grab());
        }
        state.counters["build_ms"] = benchmark::Counter(build * 1000, benchmark::Counter::kAvgIterations);
        state.counters["layout_ms"] = benchmark::Counter(settle * 1000, benchmark::Counter::kAvgIterations);
        if (view.findChildren<QLabel*>("lanQRCode").size() != (ready ? 4 : 0))
            state.SkipWithError("not four QR images");
    }
    host.terminateCurrent();
    host.waitForTerminatedChildren(5000);
    host.setProbePort(ServerHostRuntime::kServerPort);
}
// ready:1 is the page with its four rows, external address and steps; ready:0 the same window
// whose server has not passed its check (the page's introduction only), the cost of the window
// around the page. painted:1 also paints the whole window.
BENCHMARK(BM_ConnectionsPageRedraw)
    ->ArgNames({"ready", "painted"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
