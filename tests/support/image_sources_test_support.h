#pragma once
// Small helpers for the image source tests: files in temporary folders, a
// scripted source, the message of a failed task, and the log recorder.

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_shared/util/json.h"
#include "tests/support/log_recorder.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <functional>

namespace tavelo::testing {

inline QString writeFile(const QString& folder, const QString& relative, const QByteArray& bytes = "x")
{
    const QString path = QDir(folder).filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// The message of the ImageSourceError the task throws, or "(no failure)".
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const ImageSourceError& error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(no failure)");
}

inline TaveloImageInfo image(QString source, QString id, std::optional<QString> localPath = std::nullopt)
{
    TaveloImageInfo info;
    info.source = std::move(source);
    info.id = std::move(id);
    info.localPath = std::move(localPath);
    return info;
}

// A source whose listing and bytes the test sets.
class ScriptedSource : public ImageSource
{
public:
    ScriptedSource(QString type, QString name) : _type(std::move(type)), _name(std::move(name)) {}

    QString name() const override { return _name; }
    QString sourceType() const override { return _type; }
    bool isConfigured() const override { return configured; }

    QCoro::Task<QList<TaveloImageInfo>> getImages() override
    {
        ++listings;
        if (failWith)
            throw ImageSourceError(*failWith);
        QList<TaveloImageInfo> copy = images;
        co_return copy;
    }
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override
    {
        QByteArray answer = (_type + QLatin1Char(':') + image.id).toUtf8();
        co_return answer;
    }
    Json getConfig() const override { return config; }
    QCoro::Task<> configure(Json settings) override
    {
        config = std::move(settings);
        co_return;
    }

    QList<TaveloImageInfo> images;
    std::optional<QString> failWith;
    bool configured = true;
    int listings = 0;
    Json config = Json::object();

private:
    QString _type;
    QString _name;
};

} // namespace tavelo::testing
