#pragma once
// The Photos page over a test-owned source manager, exclusions in a temporary
// folder, memory preferences and secrets, a folder picker the test answers
// and the crash log in the temporary folder. Long presses and polls run at once.

#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"
#include "tests/support/app_services_fixture.h"
#include "tests/support/remote_server_handle.h"
#include "tests/support/scripted_picker_source.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace tavelo::testing {

class ImageSourcesFixture : public ::testing::Test
{
protected:
    ImageSourcesFixture()
    {
        ImageSourceManager::Options options;
        options.shuffle = [](QList<TaveloImageInfo>&) {}; // the listing order
        manager = std::make_unique<ImageSourceManager>(options);
        exclusions = std::make_unique<ImageExclusionService>(dir.filePath(QStringLiteral("data")));
        gate.setSingleShot(true);
        // No capture ever starts a browser here: it could reach outside the machine.
        WebScreenshotSource::setBrowserPath(dir.filePath(QStringLiteral("no-browser")));
    }
    ~ImageSourcesFixture() override
    {
        screen.reset();
        WebScreenshotSource::setBrowserPath(QString());
    }

    ImageSourcesScreen::Seams seams()
    {
        ImageSourcesScreen::Seams seams;
        seams.crashLogPath = dir.filePath(QStringLiteral(".tavelo_crash.log"));
        seams.timeScale = 0;
        seams.pickDirectory = [this](QWidget*) -> QCoro::Task<std::optional<QString>> {
            ++pickerOpened;
            if (holdPicker) {
                QTimer* held = &gate;
                if (!held->isActive())
                    held->start(3600 * 1000); // until the test lets it answer
                QCoro::Task<> waiting = qCoro(held).waitForTimeout();
                co_await std::move(waiting);
            }
            std::optional<QString> answer = nextPick; // a copy: co_return moves from what it is given
            co_return answer;
        };
        seams.makeFolderSource = [] { return std::make_shared<MultiFolderSource>(); };
        seams.makePickerSource = [] { return std::make_shared<ScriptedPickerSource>(); };
        seams.makeAiSource = [] { return std::make_shared<AIGeneratedSource>(); };
        seams.makeWebSource = [this] {
            WebScreenshotSource::Options options;
            options.applicationSupportFolder = dir.filePath(QStringLiteral("support"));
            return std::make_shared<WebScreenshotSource>(options);
        };
        return seams;
    }

    // The four sources registered first, as the main window does at start.
    void registerSources()
    {
        folders = std::make_shared<MultiFolderSource>();
        picker = std::make_shared<ScriptedPickerSource>();
        ai = std::make_shared<AIGeneratedSource>();
        web = seams().makeWebSource();
        manager->addSource(folders);
        manager->addSource(picker);
        manager->addSource(ai);
        manager->addSource(web);
    }

    ImageSourcesScreen& open(ServerProvider* provider = nullptr)
    {
        ImageSourcesScreen::Services services{*manager, *exclusions, provider, prefs.store, secrets.store, smartImport};
        if (provider)
            services.server = testing::handleOver(*provider);
        screen = std::make_unique<ImageSourcesScreen>(services, seams());
        screen->resize(1200, 800);
        screen->show();
        settle();
        return *screen;
    }

    // Lets queued work (refreshes, saves, decodes) run to its end.
    void settle()
    {
        waitFor([this] { return !screen || (!screen->isRefreshing() && !manager->isRefreshing()); });
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // A folder of `count` small photos.
    QString photoFolder(const QString& name, int count)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        for (int i = 0; i < count; ++i) {
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 40 % 360, 200, 200));
            image.save(QDir(path).filePath(QStringLiteral("p%1.jpg").arg(i)), "JPG");
        }
        return path;
    }

    // The crash log's breadcrumbs without their times.
    QStringList crumbs() const
    {
        QFile file(dir.filePath(QStringLiteral(".tavelo_crash.log")));
        QStringList lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        static const QRegularExpression time(QStringLiteral("^\\[[^\\]]*\\] "));
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << QString(line).remove(time);
        return lines;
    }

    template<typename T = QWidget>
    T* find(const QString& name, QWidget* in = nullptr) const
    {
        return (in ? in : screen.get())->findChild<T*>(name);
    }
    QString text(const QString& name, QWidget* in = nullptr) const
    {
        auto* label = find<QLabel>(name, in);
        if (!label)
            return QStringLiteral("(none)");
        // A label cut with an ellipsis keeps its whole text.
        const QVariant full = label->property("fullText");
        return full.isValid() ? full.toString() : label->text();
    }

    QTemporaryDir dir;
    ScopedMemoryPreferences prefs;
    ScopedMemorySecretStore secrets;
    std::unique_ptr<ImageSourceManager> manager;
    std::unique_ptr<ImageExclusionService> exclusions;
    std::shared_ptr<MultiFolderSource> folders;
    std::shared_ptr<ScriptedPickerSource> picker;
    std::shared_ptr<AIGeneratedSource> ai;
    std::shared_ptr<WebScreenshotSource> web;
    SmartImportService* smartImport = nullptr; // the page's Smart Import engine, when a test gives one
    std::unique_ptr<ImageSourcesScreen> screen;

    std::optional<QString> nextPick;
    bool holdPicker = false;
    QTimer gate; // started by the test to let a held picker answer
    int pickerOpened = 0;
};

} // namespace tavelo::testing
