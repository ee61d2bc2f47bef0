// The server folder browser in select-only mode against a loopback server
// and the in-process server, which lists nothing.

#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/fake_local_server.h"
#include "tests/support/run_task.h"
#include "tests/support/test_http_peer.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

using testing::waitFor;

TEST(RemoteFolderBrowser, ListsSortedVisibleFoldersAndHandsTheChoiceBack)
{
    TestHttpPeer server;
    server.answer("GET", "/admin/api/browse", HttpAnswer::json(R"({"path": "/srv/photos", "entries": [
        {"name": "trips", "path": "/srv/photos/trips", "type": "directory", "image_count": 12},
        {"name": ".cache", "path": "/srv/photos/.cache", "type": "directory"},
        {"name": "a.jpg", "path": "/srv/photos/a.jpg", "type": "file"},
        {"name": "Archive", "path": "/srv/photos/Archive", "type": "directory"}]})"));
    auto client = std::make_shared<RemoteServerClient>(server.baseUrl().toString(), std::nullopt);
    RemoteFolderBrowserDialog dialog(client, QStringLiteral("Select Folder to Import"));
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    EXPECT_EQ(dialog.currentPath(), QStringLiteral("/srv/photos")) << "the server's default folder";
    ASSERT_EQ(dialog.entries().size(), 2);
    EXPECT_EQ(dialog.entries()[0].name, QStringLiteral("Archive")) << "upper case sorts first";
    EXPECT_EQ(dialog.entries()[1].imageCount, 12);

    auto* select = dialog.findChild<QPushButton*>(QStringLiteral("selectFolder"));
    EXPECT_FALSE(select->isEnabled());
    QString chosen;
    QObject::connect(&dialog, &RemoteFolderBrowserDialog::folderChosen, [&](const QString& path) { chosen = path; });
    dialog.select(QStringLiteral("/srv/photos/trips"));
    ASSERT_TRUE(select->isEnabled());
    select->click();
    EXPECT_EQ(chosen, QStringLiteral("/srv/photos/trips"));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(RemoteFolderBrowser, TheInProcessServerEndsInTheErrorView)
{
    int disposed = 0;
    RemoteFolderBrowserDialog dialog(std::make_shared<FakeLocalServer>(&disposed, false), QStringLiteral("Browse"));
    dialog.show();
    ASSERT_TRUE(waitFor([&] { return !dialog.isLoading(); }));
    EXPECT_EQ(dialog.error(), QStringLiteral("Could not browse server filesystem. Try entering a custom path."));
}

TEST(RemoteFolderBrowser, ParentPaths)
{
    const QList<QPair<QString, QString>> cases{{"/srv/photos/2024", "/srv/photos"},
                                               {"/srv/photos/2024/", "/srv/photos"},
                                               {"/srv", "/"},
                                               {"D:\\Photos\\2024", "D:\\Photos"},
                                               {"D:\\Photos", "D:\\"},
                                               {"D:\\", "D:\\"}};
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(RemoteFolderBrowserDialog::parentPath(path), parent) << path.toStdString();
}

} // namespace
} // namespace tavelo
