/*
 * Builds a settings page on which API keys for AI services are entered, tested and saved, and a
 * dialog to hold it. One table describes the services; the page makes a card from each entry and
 * reaches the matching key through the entry's member pointer. Edits go straight into a form held
 * by shared pointer, next to the stored values last shown, so a test or save still waiting can
 * finish after the page has closed. Loading, testing and saving are coroutines: each holds a
 * guarded pointer to the page and checks it after a wait before touching a widget or member. State
 * changes reach the status line and buttons through redraw().
 */
#include "tavelo_desktop/screens/settings/ai_settings_screen.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"

#include <QAction>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace tavelo {

namespace {

using theme::rgba;

// What sets one service apart on the page and in a key test. The texts are shown as they stand,
// and statusColour() reads the mark inside them, so a new text needs the right mark to get its
// colour.
struct ServiceSpec {
    AiService service;
    // Prefix for the card's object names, also "<name>Section" and "<name>GetKey". buildSection()
    // puts the section name into a style sheet selector, so it must stay a plain identifier.
    const char* name; // object names: "<name>Key", "<name>Test", "<name>Eye"
    QString title;
    QString description;
    QString hint;
    // HTTP statuses that mean the key itself was refused. A 400 is in Gemini's list, so it gives
    // "❌ Invalid API key" there, while a 400 from OpenAI gives "⚠️ Unexpected response: 400".
    QList<int> rejectionCodes;
    QString emptyText;
    QString savedText;
    QString rejectionText;
    // Picks this service's key out of any AiCredentials. The same pointer therefore works on the
    // typed, the shown and the stored set, and no code has to switch over the service.
    std::optional<QString> AiCredentials::*key;
};

// The order here is the order of the cards on the page. The list is a function static, so
// references to its entries stay valid for as long as the program runs.
const QList<ServiceSpec>& serviceSpecs()
{
    static const QList<ServiceSpec> specs = {
        {AiService::openAi,
         "openAi",
         QStringLiteral("OpenAI (GPT-4 Vision)"),
         QStringLiteral("Used for image analysis, scene detection, and enhancement suggestions"),
         QStringLiteral("sk-..."),
         {401},
         QStringLiteral("Please enter an OpenAI API key first"),
         QStringLiteral("✅ OpenAI API key saved"),
         QStringLiteral("❌ Invalid API key"),
         &AiCredentials::openaiApiKey},
        {AiService::gemini,
         "gemini",
         QStringLiteral("Google Gemini (Nano Banana Pro)"),
         QStringLiteral("Used for AI image enhancement and creative transformations"),
         QStringLiteral("AIza..."),
         {400, 401, 403},
         QStringLiteral("Please enter a Gemini API key first"),
         QStringLiteral("✅ Gemini API key saved"),
         QStringLiteral("❌ Invalid API key"),
         &AiCredentials::geminiApiKey},
        {AiService::replicate,
         "replicate",
         QStringLiteral("Replicate (AI Compare)"),
         QStringLiteral("Run Real-ESRGAN, Clarity Upscaler, and more side-by-side"),
         QStringLiteral("r8_..."),
         {401},
         QStringLiteral("Please enter a Replicate API token first"),
         QStringLiteral("✅ Replicate API token saved"),
         QStringLiteral("❌ Invalid API token"),
         &AiCredentials::replicateApiKey},
        {AiService::comfyCloud,
         "comfyCloud",
         QStringLiteral("Comfy Cloud (Native 2K)"),
         QStringLiteral("Qwen Light Restoration via ComfyUI — native 2K output, no 1MP limit"),
         QStringLiteral("your-api-key"),
         {401, 403},
         QStringLiteral("Please enter a Comfy Cloud API key first"),
         QStringLiteral("✅ Comfy Cloud API key saved"),
         QStringLiteral("❌ Invalid API key"),
         &AiCredentials::comfyCloudApiKey},
    };
    return specs;
}

// Linear search by service. A service with no entry gets the first one, OpenAI, with its texts and
// its key pointer, so each service used on the page needs an entry in the table.
const ServiceSpec& specOf(AiService service)
{
    for (const ServiceSpec& spec : serviceSpecs()) {
        if (spec.service == service)
            return spec;
    }
    return serviceSpecs().front();
}

// The status line's colour tells its kind: saved, failed, or anything else.
QRgb statusColour(const QString& message)
{
    // The mark is looked for anywhere in the text, and the saved mark wins if both occur.
    if (message.contains(QStringLiteral("✅")))
        return theme::kAccent;
    if (message.contains(QStringLiteral("❌")))
        return theme::kRed;
    // Takes in the "Please enter…" prompts and "⚠️ Unexpected response: 500", which carry neither
    // mark, and also the empty message, whose box redraw() hides.
    return theme::kOrange;
}

} // namespace

// Builds the page from top to bottom, then draws it and starts reading the stored keys. The form
// is created in the initialiser list because the text handlers made in buildSection() write into
// it.
AiSettingsScreen::AiSettingsScreen(AiCredentialsStore credentials, AiSettingsOptions options, QWidget* parent)
    : QWidget(parent), _credentials(credentials), _options(std::move(options)),
      _nam(std::make_shared<QNetworkAccessManager>()), _entered(std::make_shared<Form>())
{
    setObjectName(QStringLiteral("aiSettings"));
    // The "Get Key" buttons call openUrl without checking it, so an opener must be in place before
    // they can be clicked. A caller may pass its own to keep the browser out of it.
    if (!_options.openUrl)
        _options.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    // Heading.
    auto* keyIcon = new QLabel(this);
    keyIcon->setFixedSize(40, 40);
    keyIcon->setAlignment(Qt::AlignCenter);
    keyIcon->setPixmap(theme::icon(QStringLiteral("key"), QColor::fromRgba(theme::kAccent)).pixmap(22, 22));
    keyIcon->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(rgba(theme::kAccent, 0.15)));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(
        styledLabel(QStringLiteral("AI Settings"), theme::TextRole::TitleLarge, QColor::fromRgba(theme::kText), this));
    titles->addWidget(styledLabel(QStringLiteral("Configure AI services for image analysis and enhancement"),
                                  theme::TextRole::BodySmall, QColor(255, 255, 255, 153), this));
    auto* heading = new QHBoxLayout;
    heading->setContentsMargins(24, 20, 24, 12);
    heading->setSpacing(12);
    heading->addWidget(keyIcon);
    heading->addLayout(titles, 1);

    // Below the heading everything scrolls.
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("aiSettingsBody"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(24, 4, 24, 20);
    bodyLayout->setSpacing(12);
    // Above the fields: empty fields must not pass for no keys stored.
    _unreadBanner = new SecretNotKeptBanner(body, SecretNotKeptBanner::Kind::unreadable);
    // The banner's button simply reads the keys again; loadCredentials() then clears the banner or
    // words it anew.
    connect(_unreadBanner, &SecretNotKeptBanner::actionRequested, this, [this] { loadCredentials(); });
    bodyLayout->addWidget(_unreadBanner);
    // buildSection() also enters each card's controls in _sections, which redraw() and
    // showStored() depend on, so the cards must exist before either one runs.
    for (const ServiceSpec& spec : serviceSpecs())
        bodyLayout->addWidget(buildSection(spec.service));

    _statusBox = new QLabel(body);
    _statusBox->setObjectName(QStringLiteral("status"));
    _statusBox->setWordWrap(true);
    // Lets the user copy an error text out of the status line.
    _statusBox->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _statusBox->hide();
    bodyLayout->addWidget(_statusBox);

    _save = new BusyButton(QStringLiteral("Save API Keys"), body);
    _save->setObjectName(QStringLiteral("saveKeys"));
    _save->setIcon(theme::icon(QStringLiteral("save"), QColor::fromRgba(theme::kOnAccent)));
    // Inside a dialog, Qt makes push buttons automatic defaults, and Return in a key field would
    // then press one of them. Return is meant to start that field's test, so the buttons on this
    // page switch this off.
    _save->setAutoDefault(false);
    connect(_save, &QPushButton::clicked, this, [this] { saveCredentials(); });
    bodyLayout->addWidget(_save);

    auto* info = new QFrame(body);
    info->setObjectName(QStringLiteral("aboutAi"));
    info->setStyleSheet(QStringLiteral("#aboutAi { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(rgba(theme::kBlue, 0.08), rgba(theme::kBlue, 0.25)));
    auto* infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(14, 12, 14, 12);
    infoLayout->setSpacing(4);
    auto* infoHeading = new QHBoxLayout;
    auto* infoIcon = new QLabel(info);
    infoIcon->setPixmap(theme::icon(QStringLiteral("info"), QColor::fromRgba(theme::kBlue)).pixmap(18, 18));
    infoHeading->addWidget(infoIcon);
    auto* infoTitle = styledLabel(QStringLiteral("About AI Features"), theme::TextRole::TitleSmall,
                                  QColor::fromRgba(theme::kBlue), info);
    infoHeading->addWidget(infoTitle, 1);
    infoLayout->addLayout(infoHeading);
    for (const QString& line : {
             QStringLiteral("• GPT-4 Vision analyzes your images and suggests optimal enhancement settings"),
             QStringLiteral("• Gemini Pro can enhance images with AI for better e-ink display"),
             QStringLiteral("• Replicate runs multiple AI models side-by-side so you can pick the best"),
             QStringLiteral("• Your API keys are stored locally and never sent to our servers"),
             QStringLiteral("• API usage is billed directly to your OpenAI/Google/Replicate accounts"),
         })
        infoLayout->addWidget(styledLabel(line, theme::TextRole::BodySmall, QColor(255, 255, 255, 178), info));
    bodyLayout->addWidget(info);
    bodyLayout->addStretch(1);

    // Kept as a member because setStatus() scrolls it to the status line.
    _scroll = verticalScroll(body, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(heading);
    layout->addWidget(_scroll, 1);
    // Runs only now because it touches every section, the status box and the save button. It must
    // also come before loading, which may change the fields and the banner.
    redraw();
    loadCredentials();
    // The keyring opened for someone else: the keys it did not give are read now.
    _keyringOpened = _credentials.secrets().opened.subscribe([this] {
        // Reads again only if the last read left the stored keys unknown. The check for a running
        // save keeps a read from crossing a write; that save settles storedUnread itself if it
        // succeeds.
        if (_entered->storedUnread && !_loading && !_saving)
            loadCredentials();
    });
}

AiSettingsScreen::~AiSettingsScreen() = default;

// Makes one service's card and registers its controls under the service. It needs _options and
// _entered to be set, and is called once per service, since a second call would replace the
// registered controls.
QWidget* AiSettingsScreen::buildSection(AiService service)
{
    const ServiceSpec& spec = specOf(service);
    const QString name = QString::fromLatin1(spec.name);
    auto* card = new QFrame(this);
    card->setObjectName(name + QStringLiteral("Section"));
    card->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 12px; }")
                            .arg(card->objectName(), rgba(theme::kTileFill, 1.0)));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(8);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(styledLabel(spec.title, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), card));
    texts->addWidget(styledLabel(spec.description, theme::TextRole::BodySmall, QColor(255, 255, 255, 138), card));
    auto* getKey = new QPushButton(QStringLiteral("Get Key"), card);
    getKey->setObjectName(name + QStringLiteral("GetKey"));
    getKey->setFlat(true);
    getKey->setAutoDefault(false);
    getKey->setIcon(theme::icon(QStringLiteral("open_in_new"), QColor::fromRgba(theme::kAccent)));
    getKey->setToolTip(_options.addresses.keyPage(service).toString());
    connect(getKey, &QPushButton::clicked, this,
            [this, service] { _options.openUrl(_options.addresses.keyPage(service)); });
    auto* top = new QHBoxLayout;
    top->addLayout(texts, 1);
    top->addWidget(getKey, 0, Qt::AlignTop);
    layout->addLayout(top);

    // A local record of pointers, copied into _sections at the end. The handlers below capture the
    // service and look the section up when they run, because a reference to this local would
    // dangle.
    Section section;
    section.field = new QLineEdit(card);
    section.field->setObjectName(name + QStringLiteral("Key"));
    section.field->setPlaceholderText(spec.hint);
    section.field->setEchoMode(QLineEdit::Password);
    section.field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    monoFont(QColor::fromRgba(theme::kText), MonoFontOptions::ofSize(13)).applyTo(section.field);
    section.field->setAccessibleName(spec.title + QStringLiteral(" key"));
    connect(section.field, &QLineEdit::textChanged, this,
            [this, key = spec.key](const QString& text) { _entered->typed.*key = text; });
    connect(section.field, &QLineEdit::returnPressed, this, [this, service] { testKey(service); });
    section.visibility =
        section.field->addAction(theme::icon(QStringLiteral("visibility")), QLineEdit::TrailingPosition);
    section.visibility->setObjectName(name + QStringLiteral("Eye"));
    connect(section.visibility, &QAction::triggered, this, [this, service] {
        // Only the flag changes here; redraw() turns it into the echo mode, the icon and the
        // tooltip, so the three can't disagree.
        _sections[service].shown = !_sections[service].shown;
        redraw();
    });
    section.test = new BusyButton(QStringLiteral("Test"), card);
    section.test->setObjectName(name + QStringLiteral("Test"));
    section.test->setAutoDefault(false);
    section.test->setMinimumWidth(72);
    connect(section.test, &QPushButton::clicked, this, [this, service] { testKey(service); });
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(section.field, 1);
    row->addWidget(section.test);
    layout->addLayout(row);
    _sections.insert(service, section);
    return card;
}

// These three lookups use value(), which is const and, unlike operator[], adds no entry for a
// service that has no card.
QLineEdit* AiSettingsScreen::keyField(AiService service) const { return _sections.value(service).field; }

BusyButton* AiSettingsScreen::testButton(AiService service) const { return _sections.value(service).test; }

QAction* AiSettingsScreen::visibilityAction(AiService service) const { return _sections.value(service).visibility; }

QString AiSettingsScreen::statusMessage() const { return _status; }

// Reads the stored keys and puts them into the fields, or leaves the fields alone and shows the
// banner when the store can't be read. The constructor, the banner's button and the keyring notice
// all lead here.
QCoro::Task<> AiSettingsScreen::loadCredentials()
{
    // A read already running will deliver its result, so a second request is dropped.
    if (_loading)
        co_return;
    _loading = true;
    _unreadBanner->setBusy(true);
    QPointer<AiSettingsScreen> self(this);
    const AiCredentialsStore store = _credentials; // outlives a screen closed meanwhile
    QCoro::Task<AiCredentialsStore::Stored> reading = store.read();
    const AiCredentialsStore::Stored stored = co_await std::move(reading);
    if (!self)
        co_return;
    _loading = false;
    _unreadBanner->setBusy(false);
    // While storedUnread is set, storeEntered() merges the typed keys into the stored ones instead
    // of replacing the whole set, which would wipe keys the page never showed.
    if (stored.unreadable) {
        // Empty fields would pass for no keys: the page says they were not read.
        _entered->storedUnread = true;
        _unreadBanner->setText(secretUnreadableText(QStringLiteral("the saved API keys"), *stored.unreadable));
    } else {
        if (stored.error) {
            // Names the fault, never the stored text.
            logLine(QStringLiteral("AiSettings"), QStringLiteral("Failed to load credentials: ") + *stored.error);
        }
        _entered->storedUnread = false;
        _unreadBanner->setText({});
        showStored(stored.credentials);
    }
    // Set after an unreadable store too: it means that the attempt has ended, not that there are
    // keys to show. The signal comes last, so nothing here is touched after its listeners have
    // run.
    _loaded = true;
    emit loaded();
}

// Brings newly read keys into the fields without losing edits. With "A" shown before and "B" now
// stored, a field still reading "A" becomes "B", while one the user changed to "C" keeps "C".
void AiSettingsScreen::showStored(const AiCredentials& stored)
{
    for (const ServiceSpec& spec : serviceSpecs()) {
        // A missing key counts as empty text. On the first load nothing has been shown yet, so an
        // untouched empty field matches and takes the stored key. setText() then passes the new
        // text on to the typed set through textChanged.
        const QString was = (_entered->shown.*spec.key).value_or(QString());
        const QString now = (stored.*spec.key).value_or(QString());
        QLineEdit* field = _sections[spec.service].field;
        // What the user typed meanwhile stays in its field.
        if (field->text() == was)
            field->setText(now);
    }
    // Replaced only after the loop, since each comparison above needs the values shown before.
    _entered->shown = stored;
}

// Stores the form for both the save button and an accepted test, and gives back the reason for a
// failure or nullopt on success. All it needs comes in by value, so the coroutine keeps its own
// copies and can run to its end with self null; only the drawing is left out then.
QCoro::Task<std::optional<QString>> AiSettingsScreen::storeEntered(QPointer<AiSettingsScreen> self,
                                                                   AiCredentialsStore store, Entered entered)
{
    if (self) {
        self->_saving = true;
        self->redraw();
    }
    std::optional<QString> failure;
    if (entered->storedUnread) {
        // The fields could not show the stored keys: only the ones typed are written, over what the keyring holds.
        QCoro::Task<AiCredentialsStore::SavedChanges> saving = store.saveChanges(entered->typed, entered->shown);
        const AiCredentialsStore::SavedChanges saved = co_await std::move(saving);
        if (saved.unreadable) {
            // The reason is returned for the status line, and the banner is worded again as well,
            // because the cause may differ from the one met on loading.
            failure = QStringLiteral("Nothing was saved: the saved API keys could not be read, and saving now would "
                                     "write over them.");
            if (self)
                self->_unreadBanner->setText(
                    secretUnreadableText(QStringLiteral("the saved API keys"), *saved.unreadable));
        } else if (!saved.written) {
            // An empty reason would leave a bare "❌ Error: " on the status line, so a general one
            // takes its place.
            failure = saved.written.reason.isEmpty() ? QStringLiteral("the credential store refused the keys")
                                                     : saved.written.reason;
        } else {
            entered->storedUnread = false;
            if (self) {
                self->_unreadBanner->setText({});
                // The typed keys differ from what was shown and stay in their fields, while
                // untouched fields fill with the keys that were in the store all along.
                self->showStored(saved.credentials);
            } else {
                entered->shown = saved.credentials;
            }
        }
    } else {
        // All four keys each time, whichever button started the save.
        const AiCredentials credentials = entered->typed.trimmed();
        QCoro::Task<SecretWriteResult> saving = store.save(credentials);
        const SecretWriteResult stored = co_await std::move(saving);
        if (!stored)
            failure = stored.reason.isEmpty() ? QStringLiteral("the credential store refused the keys") : stored.reason;
    }
    // With the page gone there is nobody to show a notice to, but the caller still gets the
    // outcome.
    if (!self)
        co_return failure;
    // Cleared on success and failure alike; otherwise the save button would stay busy and
    // saveCredentials() would return at once from then on.
    self->_saving = false;
    self->redraw();
    if (failure)
        co_return failure;
    // The keys are stored now: an earlier failure to store them no longer holds.
    if (self->_statusIsSaveFailure)
        self->setStatus({});
    WindowNotice::show(self, Notice::success(QStringLiteral("API keys saved")));
    co_return std::nullopt;
}

// Runs one save from the button. Success is announced inside storeEntered(), so only a failure is
// left to show here.
QCoro::Task<> AiSettingsScreen::saveCredentials()
{
    if (_saving)
        co_return;
    QPointer<AiSettingsScreen> self(this);
    QCoro::Task<std::optional<QString>> storing = storeEntered(self, _credentials, _entered);
    const std::optional<QString> failure = co_await std::move(storing);
    if (self && failure) {
        // setStatus() resets the save failure flag, so the flag has to be set after it. It lets
        // the next successful save remove this message.
        setStatus(QStringLiteral("❌ Error: ") + *failure);
        _statusIsSaveFailure = true;
    }
}

// Checks the key in one field against its service and, if it is accepted, stores the keys. The
// guard is per service: a second click on the same card does nothing, while another card can be
// tested at the same time.
QCoro::Task<> AiSettingsScreen::testKey(AiService service)
{
    Section& section = _sections[service];
    if (section.testing)
        co_return;
    const ServiceSpec& spec = specOf(service);
    const QString key = section.field->text().trimmed();
    // Nothing is sent for a field that is empty or holds only spaces; "  " trims to "" and gives
    // the service's prompt.
    if (key.isEmpty()) {
        setStatus(spec.emptyText);
        co_return;
    }
    section.testing = true;
    // Takes away the previous outcome while the test runs. It writes the member directly because
    // setStatus() would also queue a scroll.
    _status.clear();
    redraw();

    // What the rest needs is copied: an accepted key is stored even when the
    // screen has closed meanwhile.
    QPointer<AiSettingsScreen> self(this);
    const Entered entered = _entered;
    const AiCredentialsStore store = _credentials;
    const QString savedText = spec.savedText;
    const QString rejectionText = spec.rejectionText;
    const QList<int> rejectionCodes = spec.rejectionCodes;
    QCoro::Task<AiKeyCheck> checking = checkAiKey(_nam, service, key, _options.addresses, _options.testTimeoutMs);
    const AiKeyCheck check = co_await std::move(checking);
    QString message;
    bool saveFailed = false;
    // Only 200 counts as accepted. For OpenAI, 401 gives the rejection text, 500 gives "⚠️
    // Unexpected response: 500", and an answer without a status falls through to the check's own
    // error text.
    if (check.status == 200) {
        QCoro::Task<std::optional<QString>> storing = storeEntered(self, store, entered);
        const std::optional<QString> failure = co_await std::move(storing);
        // Kept apart from the message because a failed request also starts with "❌ Error: ", and a
        // later successful save must clear only failures to save.
        saveFailed = failure.has_value();
        message = failure ? QStringLiteral("❌ Error: ") + *failure : savedText;
    } else if (check.status && rejectionCodes.contains(*check.status)) {
        message = rejectionText;
    } else if (check.status) {
        message = QStringLiteral("⚠️ Unexpected response: ") + QString::number(*check.status);
    } else {
        message = QStringLiteral("❌ Error: ") + check.error;
    }
    if (!self)
        co_return;
    // Looked up again rather than through the reference taken at the start, which is not relied on
    // across the waits.
    _sections[service].testing = false;
    setStatus(message);
    _statusIsSaveFailure = saveFailed;
}

// Sets the status line and redraws; an empty message hides it. Each call also clears the save
// failure flag, so a caller reporting such a failure sets the flag afterwards.
void AiSettingsScreen::setStatus(const QString& message)
{
    _status = message;
    _statusIsSaveFailure = false;
    redraw();
    // The line sits below the sections; bring it into view once laid out.
    QTimer::singleShot(0, this, [this] {
        // isHidden() tells whether the box itself was hidden, whatever its parents' state. A later
        // call may have emptied the message before this runs. With the page as the timer's
        // context, nothing runs once the page is destroyed.
        if (!_statusBox->isHidden())
            _scroll->ensureWidgetVisible(_statusBox);
    });
}

// Copies the page's state into its widgets and can be called as often as needed. It leaves the key
// texts alone, so it can't disturb typing.
void AiSettingsScreen::redraw()
{
    for (auto it = _sections.begin(); it != _sections.end(); ++it) {
        Section& section = it.value();
        section.field->setEchoMode(section.shown ? QLineEdit::Normal : QLineEdit::Password);
        section.visibility->setIcon(
            theme::icon(section.shown ? QStringLiteral("visibility_off") : QStringLiteral("visibility")));
        section.visibility->setToolTip(section.shown ? QStringLiteral("Hide key") : QStringLiteral("Show key"));
        section.test->setBusy(section.testing);
    }
    _statusBox->setVisible(!_status.isEmpty());
    _statusBox->setText(_status);
    const QRgb colour = statusColour(_status);
    // The whole sheet is set again on each redraw because the fill, border and text all derive
    // from the message's colour.
    _statusBox->setStyleSheet(
        QStringLiteral("#status { background: %1; border: 1px solid %2; border-radius: 8px; padding: 10px 12px;"
                       " color: %3; }")
            .arg(rgba(colour, 0.12), rgba(colour, 0.5), rgba(colour, 1.0)));
    _save->setBusy(_saving, QStringLiteral("Save API Keys"));
}

// Opens the page in a dialog of its own and returns at once, since open() doesn't wait for the
// dialog to close. Closing deletes the dialog and the page with it, so the returned pointer is
// good only until then; a caller that keeps it should hold it in a QPointer.
QDialog* showAiSettingsDialog(QWidget* parent, AiCredentialsStore credentials, AiSettingsOptions options)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("aiSettingsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("AI Settings"));
    dialog->setFixedSize(600, 500);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AiSettingsScreen(credentials, std::move(options), dialog));
    dialog->open();
    return dialog;
}

} // namespace tavelo
