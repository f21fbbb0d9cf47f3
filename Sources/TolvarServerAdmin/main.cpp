#include "AdminView.hpp"
#include "ServerTheme.hpp"
#include "TolvarServerAdminApp.hpp"

#include <QApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvar Server"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVAR_PROJECT_VERSION));
    tolvar::ServerTheme::apply(application);
    int status = 0;
    {
        tolvar::TolvarServerAdminApp app;
        app.open();
        status = QApplication::exec();
    }
    // An indexing run still under way is not waited for: its scan run is closed by the next open
    // of the database, which finds its owner gone.
    if (tolvar::AdminView::indexingInProgress()) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}
