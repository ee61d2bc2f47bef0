#pragma once
// Hands a downloaded application update to the system: checks its code
// signature, starts an installer without a shell, or shows the file. The
// update service owns one; tests give it a fake.

#include <QString>

#include <memory>

namespace tavelo {

class UpdateLauncher
{
public:
    virtual ~UpdateLauncher() = default;

    // Whether this system starts downloaded installers at all (only where
    // their signature can be checked).
    virtual bool canRunInstallers() const = 0;
    // The platform's trust check of the file's code signature.
    virtual bool verifySignature(const QString& path, QString* error) = 0;
    // Starts the installer as its own process, with no shell in between.
    virtual bool startInstaller(const QString& path, QString* error) = 0;
    // Opens the folder that holds the file, so the user sees it.
    virtual bool showInFolder(const QString& path, QString* error) = 0;

    // Authenticode and detached start on Windows; elsewhere only showing.
    static std::unique_ptr<UpdateLauncher> createDefault();
};

} // namespace tavelo
