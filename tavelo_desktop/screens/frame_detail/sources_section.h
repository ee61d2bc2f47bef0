#pragma once
// The "Photo Sources" card of a home frame: the frame's own source entries
// and, for each configured application source the frame does not override,
// an inherited card. Holds no state: every change is a callback into the
// screen, which rebuilds the section from the saved frame.

#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/image_source_config.h"

#include <QFrame>
#include <QList>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QLabel;
class QVBoxLayout;

namespace tavelo {

class ImageSource;

class SourcesSection : public QFrame
{
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const FrameSourceConfig&)> onToggle;
        std::function<void(const FrameSourceConfig&)> onRemove;
        std::function<void(const QString& kind)> onAdd; // "local_folder", "google_photos", "ai_art"
        std::function<void(const FrameSourceConfig&, const QString& hint)> onTimeHintChanged;
        std::function<void(const FrameSourceConfig&, SortMode)> onSortModeChanged;
        std::function<void(std::shared_ptr<ImageSource>, std::optional<bool> enabled, std::optional<QString> timeHint,
                           std::optional<SortMode> sortMode)>
            onOverrideGlobal;
    };

    explicit SourcesSection(Actions actions, QWidget* parent = nullptr);

    void setSources(QList<FrameSourceConfig> sourceConfigs, QList<std::shared_ptr<ImageSource>> globalSources);

    // The pickers; each closes after a choice, dismissing changes nothing.
    QDialog* showSchedulePicker(const FrameSourceConfig& entry);
    QDialog* showSortPicker(const FrameSourceConfig& entry);
    QDialog* showGlobalSchedulePicker(std::shared_ptr<ImageSource> source);

    // "Local Folder" for "local", the type text itself for unknown types.
    static QString sourceName(const QString& sourceType);
    static QString sourceIcon(const QString& sourceType);

private:
    void _rebuild();
    QWidget* _buildSourceCard(const FrameSourceConfig& entry, bool isOverride);
    QWidget* _buildGlobalSourceCard(const std::shared_ptr<ImageSource>& source);
    QWidget* _buildEmptyState();
    QWidget* _buildAddSourceRow();

    Actions _actions;
    QList<FrameSourceConfig> _configs;
    QList<std::shared_ptr<ImageSource>> _globals;
    QVBoxLayout* _body = nullptr;
};

// The "Photo Sources" card of a home frame served by a remote photo server:
// the frame's own configurations ("customized") first, then every server
// source the frame has none for ("inherited"). Stateless like the above.
class RemoteSourcesSection : public QFrame
{
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const ImageSourceConfig&)> onCustomize;
        std::function<void(const FrameSourceConfig&)> onToggle;
        std::function<void(const FrameSourceConfig&)> onRemove;
        std::function<void(const FrameSourceConfig&, const QString& hint)> onTimeHintChanged;
        std::function<void(const FrameSourceConfig&, SortMode)> onSortModeChanged;
    };

    explicit RemoteSourcesSection(Actions actions, QWidget* parent = nullptr);

    void setSources(bool loading, QList<FrameSourceConfig> sourceConfigs, QList<ImageSourceConfig> serverSources);
    // The server is not reached: the cards are its sources as last listed.
    void setLastKnown(bool lastKnown);

    QDialog* showTimeHintPicker(const FrameSourceConfig& entry);
    QDialog* showSortPicker(const FrameSourceConfig& entry);

    static QString sourceIcon(const QString& sourceType);

private:
    void _rebuild();
    QWidget* _buildRemoteSourceCard(const FrameSourceConfig& entry);
    QWidget* _buildGlobalRemoteSourceCard(const ImageSourceConfig& source);
    QWidget* _buildEmptyState();

    Actions _actions;
    bool _loading = false;
    QList<FrameSourceConfig> _configs;
    QList<ImageSourceConfig> _sources;
    QString _shown; // what the cards were last built from
    QVBoxLayout* _body = nullptr;
    QLabel* _lastKnownTag = nullptr;
};

} // namespace tavelo
