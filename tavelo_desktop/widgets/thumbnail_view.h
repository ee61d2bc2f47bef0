#pragma once
// The drawing half of a self-loading thumbnail: a tile that shows a
// placeholder (or a spinner) until it is handed the picture's encoded bytes,
// then the picture decoded off the UI thread and scaled to cover the tile
// (the overflow cropped). The loading half lives in the subclasses.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace tavelo {

class Spinner;

class ThumbnailView : public QWidget
{
    Q_OBJECT
public:
    enum class State { loading, loaded, failed };

    struct Look {
        int spinnerSize = 0;              // 0: the placeholder shows while loading
        std::optional<QColor> background; // the tile while loading; the tile colour when none
        bool smooth = true;               // high filter quality when drawn scaled
        int decodeWidth = 400;
        qreal cornerRadius = 0; // rounded corners, the picture and the loading tile cut to them
    };

    State state() const { return _state; }
    // The decoded picture; null until loaded (and for bytes that are no picture).
    QImage picture() const { return _picture; }
    bool showsPlaceholder() const;
    bool showsSpinner() const;
    // Bytes were handed over and are being decoded.
    bool decoding() const { return _decoding; }

signals:
    // The state or the picture changed.
    void changed();

protected:
    ThumbnailView(QWidget* placeholder, Look look, QWidget* parent);
    ~ThumbnailView() override;

    // Bytes that are no picture end in the placeholder too.
    void showBytes(QByteArray bytes);
    void showFailure();

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _place();
    void _decode(QByteArray bytes);

    Look _look;
    State _state = State::loading;
    bool _decoding = false;
    QImage _picture;
    QPointer<QWidget> _placeholder;
    Spinner* _spinner = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// A dim image icon on the tile colour: what a tile shows without its picture.
QWidget* thumbnailPlaceholder(QWidget* parent = nullptr);

} // namespace tavelo
