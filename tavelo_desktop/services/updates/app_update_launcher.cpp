/*
 * Hands update files to the operating system through one private UpdateLauncher, which
 * createDefault returns. On Windows the signature check goes through WinVerifyTrust; on other
 * systems canRunInstallers answers false and verifySignature refuses, so a caller should fall back
 * to showing the folder. The methods share no state and do not check on each other: startInstaller
 * starts whatever path it gets, so verifySignature has to be called first. A failure is returned
 * as false, with a text in error unless that pointer is null.
 */
#include "tavelo_desktop/services/updates/app_update_launcher.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#ifdef Q_OS_WIN
#include <softpub.h>
#include <windows.h>
#include <wintrust.h>
#ifdef _MSC_VER
#pragma comment(lib, "wintrust")
#endif
#endif

namespace tavelo {
namespace {

class SystemUpdateLauncher : public UpdateLauncher
{
public:
    bool canRunInstallers() const override
    {
#ifdef Q_OS_WIN
        return true;
#else
        return false;
#endif
    }

    bool verifySignature(const QString& path, QString* error) override
    {
#ifdef Q_OS_WIN
        // This string has to outlive both WinVerifyTrust calls: fileInfo keeps only the pointer
        // from c_str(), and data only a pointer to fileInfo.
        const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
        WINTRUST_FILE_INFO fileInfo{};
        fileInfo.cbStruct = sizeof(fileInfo);
        fileInfo.pcwszFilePath = file.c_str();
        WINTRUST_DATA data{};
        data.cbStruct = sizeof(data);
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &fileInfo;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        // The verify call leaves state open in data, and this second call releases it. It runs on
        // success and failure alike, so status is kept and judged only afterwards.
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        if (status != ERROR_SUCCESS) {
            // A failure code is negative as a LONG; the cast keeps it to eight hex digits, such as
            // 0x800b0100.
            if (error)
                *error = QStringLiteral("the file's signature is not trusted (0x%1)")
                             .arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0'));
            return false;
        }
        return true;
#else
        Q_UNUSED(path);
        if (error)
            *error = QStringLiteral("signatures cannot be checked on this system");
        return false;
#endif
    }

    bool startInstaller(const QString& path, QString* error) override
    {
        const QString native = QDir::toNativeSeparators(path);
        // An .msi is a package, not a program, so msiexec has to open it. True means only that the
        // process was started, not that the installation succeeded.
        const bool started = path.endsWith(QLatin1String(".msi"), Qt::CaseInsensitive)
                                 ? QProcess::startDetached(QStringLiteral("msiexec"), {QStringLiteral("/i"), native})
                                 : QProcess::startDetached(native, {});
        if (!started && error)
            *error = QStringLiteral("the installer could not be started");
        return started;
    }

    bool showInFolder(const QString& path, QString* error) override
    {
        const QString folder = QFileInfo(path).absolutePath();
#ifdef Q_OS_WIN
        const bool shown = QProcess::startDetached(QStringLiteral("explorer"), {QDir::toNativeSeparators(folder)});
#else
        const bool shown = QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
#endif
        if (!shown && error)
            *error = QStringLiteral("the folder could not be opened");
        return shown;
    }
};

} // namespace

std::unique_ptr<UpdateLauncher> UpdateLauncher::createDefault() { return std::make_unique<SystemUpdateLauncher>(); }

} // namespace tavelo
