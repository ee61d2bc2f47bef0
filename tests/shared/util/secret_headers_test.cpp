// A secret in a request's headers keeps to its origin by one rule: it goes in
// through setSecretHeader, and no client sets a redirect policy of its own.
// Read from the source tree, so a new client that sets its key by hand fails here.
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

QString sourceRoot() { return QStringLiteral(TAVELO_TEST_DATA_DIR "/../.."); }

// Every C++ file of the application, by its path from the root.
QList<std::pair<QString, QString>> applicationSources()
{
    QList<std::pair<QString, QString>> files;
    for (const QString& folder :
         {QStringLiteral("tavelo_shared"), QStringLiteral("tavelo_desktop"), QStringLiteral("runner")}) {
        QDirIterator it(sourceRoot() + QLatin1Char('/') + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                files.append({path.mid(sourceRoot().size() + 1), QString::fromUtf8(file.readAll())});
        }
    }
    return files;
}

const QString kTheRule = QStringLiteral("tavelo_shared/util/peer_answer.cpp");

TEST(SecretHeaders, NoFileSetsASecretHeaderOrARedirectPolicyButTheOneRule)
{
    // A header whose name says it carries a credential, set by hand.
    const QRegularExpression secretByHand(
        QStringLiteral(R"re(setRawHeader\(\s*"([^"]*(auth|key|token|cookie|secret|password)[^"]*)")re"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpression ownRedirectRule(QStringLiteral("RedirectPolicy"));
    const auto files = applicationSources();
    ASSERT_GT(files.size(), 100) << "the sources were not found under " << sourceRoot().toStdString();
    int setThroughTheRule = 0;
    for (const auto& [path, text] : files) {
        if (path == kTheRule)
            continue;
        setThroughTheRule += static_cast<int>(text.count(QStringLiteral("setSecretHeader(")));
        for (auto it = secretByHand.globalMatch(text); it.hasNext();)
            ADD_FAILURE() << path.toStdString() << " sets \"" << it.next().captured(1).toStdString()
                          << "\" by hand: use setSecretHeader";
        if (ownRedirectRule.match(text).hasMatch())
            ADD_FAILURE() << path.toStdString() << " sets a redirect policy of its own";
    }
    // The clients that carry secrets do go through it.
    EXPECT_GE(setThroughTheRule, 10);
}

} // namespace
