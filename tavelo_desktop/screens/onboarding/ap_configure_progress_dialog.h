#pragma once
// The small modal dialog that sends home Wi-Fi and the photo server's address
// to a frame over the frame's own access point and shows the frame testing
// the connection. Not dismissible from outside: it closes itself once the
// frame has answered. Opened by the add-frame wizard through run().

#include <QDialog>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class QLabel;

namespace tavelo {

class Spinner;

class ApConfigureProgressDialog : public QDialog
{
    Q_OBJECT
public:
    using Configure = std::function<QCoro::Task<std::optional<QString>>(
        std::function<void(QString)> onStatus, QString ssid, QString password, QString serverUrl)>;
    struct Timings {
        int successCloseMs = 1000;
        int failureCloseMs = 500;
    };

    ApConfigureProgressDialog(QString ssid, QString password, QString serverUrl, Configure configure, Timings timings,
                              QWidget* parent = nullptr);

    // The frame's address on success, "error:" and the last status line on
    // failure, none when the dialog went away without an answer.
    static QCoro::Task<std::optional<QString>> run(QWidget* parent, QString ssid, QString password, QString serverUrl,
                                                   Configure configure, Timings timings);

    QString title() const;
    QString statusText() const { return _status; }
    QString hintText() const;
    bool isDone() const { return _done; }
    std::optional<QString> resultText() const { return _result; }

public slots:
    void reject() override; // only the dialog itself closes it

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<> runConfigure();
    void redraw();
    void finish(const QString& result, int afterMs);

    QString _ssid;
    QString _password;
    QString _serverUrl;
    Configure _configure;
    Timings _timings;
    QString _status = QStringLiteral("Sending Wi-Fi credentials to frame...");
    bool _started = false;
    bool _done = false;
    std::optional<bool> _succeeded;
    std::optional<QString> _result;
    bool _closing = false;

    Spinner* _spinner = nullptr;
    QLabel* _mark = nullptr;
    QLabel* _title = nullptr;
    QLabel* _statusLabel = nullptr;
    QLabel* _hint = nullptr;
};

} // namespace tavelo
