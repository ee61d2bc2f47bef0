#pragma once
// Keeps the user's processing defaults: loads them from the preference
// "default_photo_enhancements" at start-up, saves edits, and pushes the
// current set into the baselines of ImageEnhancementSettings. One per
// process through instance(); tests may make their own.

#include "tavelo_shared/models/default_enhancements.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace tavelo {

class DefaultEnhancementsService : public QObject
{
    Q_OBJECT
public:
    static inline const QString preferenceKey = QStringLiteral("default_photo_enhancements");

    explicit DefaultEnhancementsService(QObject* parent = nullptr);

    static DefaultEnhancementsService& instance();

    // The current set: built-in defaults until initialize or save changes it.
    const DefaultEnhancements& current() const { return _current; }

    // Loads the stored set (an unreadable one is logged and ignored) and
    // applies the current set to the baselines in every case.
    QCoro::Task<> initialize();
    // Makes defaults current, applies it and stores it; throws
    // std::runtime_error when the store refuses the write.
    QCoro::Task<> save(DefaultEnhancements defaults);

    // Copies the twelve values into the settings baselines.
    static void applyToBaselines(const DefaultEnhancements& defaults);

signals:
    // Emitted when the current set changes to an unequal one.
    void currentChanged();

private:
    void setCurrent(const DefaultEnhancements& defaults);

    DefaultEnhancements _current;
};

} // namespace tavelo
