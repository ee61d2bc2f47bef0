#pragma once
// The remote library's two small questions: whether to reject the photos the
// server found similar to a rejected one, and which of the server's frames a
// smart album goes to. Each answers once it is closed; dismissing it is "no".

#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <optional>

class QPushButton;

namespace tavelo {

class SimilarImagesDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    static constexpr int kListMaxHeight = 200;

    // `similar`: the server's list of {"path", "filename", "similarity"}.
    SimilarImagesDialog(const Json& similar, QWidget* parent);

    QPushButton* rejectAllButton() const { return _rejectAll; }
    QPushButton* keepButton() const { return _keep; }

    // True for "Reject All <n>".
    static QCoro::Task<bool> ask(QWidget* parent, Json similar);

private:
    QPushButton* _keep = nullptr;
    QPushButton* _rejectAll = nullptr;
};

class FrameChoiceDialog : public QDialog
{
    Q_OBJECT
public:
    FrameChoiceDialog(const QString& albumName, const QList<FrameConfig>& frames, QWidget* parent);

    std::optional<QString> chosen() const { return _chosen; }
    void choose(const QString& frameId);

    // The chosen frame's identifier, or none for "Cancel".
    static QCoro::Task<std::optional<QString>> ask(QWidget* parent, QString albumName, QList<FrameConfig> frames);

private:
    std::optional<QString> _chosen;
};

} // namespace tavelo
