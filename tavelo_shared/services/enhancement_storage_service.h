#pragma once
// The folder store of photo settings: the records of one local photo folder,
// in memory and in ".tavelo-settings.json" inside that folder. Created by the
// main screen, the image sources screen and the in-process server adapter,
// each owning its own; loadFromFolder switches the folder.
//
// A file that cannot be read is left alone by the load and set aside as
// ".tavelo-settings.json.bak" before the next save writes a new one, so no
// save replaces settings the store could not read. Saves wait for a load of
// the same folder that is still on its way.

#include "tavelo_shared/models/image_enhancement_settings.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavelo {

class DefaultEnhancementsService;

class EnhancementStorageService : public QObject
{
    Q_OBJECT
public:
    // True while a folder's file is being read.
    bool isLoading() const { return _loading; }
    static constexpr const char* kFileName = ".tavelo-settings.json";

    // Fresh records take their gamma from `defaults` (the process's service
    // when none is given).
    explicit EnhancementStorageService(QObject* parent = nullptr);
    explicit EnhancementStorageService(const DefaultEnhancementsService& defaults, QObject* parent = nullptr);
    ~EnhancementStorageService() override;

    // sourceId + ":" + imageId.
    static QString keyFor(const QString& sourceId, const QString& imageId);
    // The file text of a set of records: {"images": {...}}, two blanks a level,
    // no line break at the end.
    static QByteArray fileText(const std::vector<std::pair<QString, ImageEnhancementSettings>>& records);

    // Replaces the store's content with the folder's file.
    QCoro::Task<> loadFromFolder(QString folder);

    // The stored record, or a fresh default record that is not stored.
    ImageEnhancementSettings getSettings(const QString& sourceId, const QString& imageId) const;
    // True when a record is stored under the key, whatever it holds.
    bool hasCustomSettings(const QString& sourceId, const QString& imageId) const;

    // Stores the record (a new key goes last), then saves. A write failure
    // is raised; the memory keeps the change.
    QCoro::Task<> updateSettings(QString sourceId, QString imageId, ImageEnhancementSettings settings);
    // Removes the key, then saves (also when it was not there).
    QCoro::Task<> removeSettings(QString sourceId, QString imageId);
    // saveToFolder(folder); with no folder loaded only logs.
    QCoro::Task<> save();
    // Writes the whole store to the folder's file; raises on failure.
    QCoro::Task<> saveToFolder(QString folder);

    std::optional<QString> folder() const { return _folder; }
    int count() const { return static_cast<int>(_records.size()); }
    QStringList keys() const;

signals:
    void loadFinished();

private:
    struct WriteState;
    using Records = std::vector<std::pair<QString, ImageEnhancementSettings>>;

    void _set(const QString& key, const ImageEnhancementSettings& settings);
    void _remove(const QString& key);
    void _reindex();

    Records _records;
    QHash<QString, int> _index;
    std::optional<QString> _folder;
    // While a load reads the file: the changes made meanwhile, applied on
    // top of what it read (none: a removal).
    bool _loading = false;
    quint64 _loadGeneration = 0;
    std::vector<std::pair<QString, std::optional<ImageEnhancementSettings>>> _changesDuringLoad;
    std::shared_ptr<WriteState> _writes;
    const DefaultEnhancementsService* _defaults;
};

} // namespace tavelo
