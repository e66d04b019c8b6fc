/*
 * Builds Tavisto's main window from a table of controls laid out in dialog units and binds each
 * control to its record in the dialog layer (TheDialog), so that station code writes records and
 * the window mirrors them through SyncControl and SyncWindowState. Operator actions flow the other
 * way, through the signal handlers connected in ConnectOperatorActions. Reader scans run on a
 * separate thread, and any call that thread makes into the window is handed to the window thread
 * by RunOnWindowThread, which blocks until the call has run. Line mode feeds reader arrivals and
 * departures into a LineMachine and carries out each step it returns in TakeLineStep. The
 * constructor's build-then-bind order must hold, and StartUp must be called afterwards to claim
 * the single instance and start the first scan.
 */
#include "ui/DadevuvuDev.h"

#include "common/FixedText.h"
#include "panel/Dialog.h"
#include "serial/PortMap.h"
#include "station/KindSelection.h"
#include "station/RoadScan.h"
#include "station/StationState.h"
#include "station/TestRun.h"
#include "station/WindowSteps.h"
#include "ui/AboutDlg.h"
#include "ui/ReaderScan.h"
#include "ui/TestRecord.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSettings>
#include <QThread>

#include <cstdio>
#include <filesystem>

namespace {

using namespace dlg;

constexpr char16_t kSearchingForReaders[] = u" Searching for readers...\n";
constexpr char16_t kAnotherInstance[] = u"Already an instance of Tavisto is running!";
constexpr char kAboutEntry[] = "&About Tavisto...";
// Digits each of Mj and Mi can hold; when Mj reaches this length the focus moves to Mi, and it is
// the caret position at which Right or Delete leaves Mj.
constexpr int kVersionBoxLength = 2;

constexpr char kLineModeText[] = "&Line mode";
// Key in the user settings file under which the line-mode check box is stored; StartUp reads it
// and RememberLineMode writes it.
constexpr char kLineModeKey[] = "line-mode";
constexpr char16_t kWaitingForReader[] = u" Waiting for a reader";
// Chosen by TakeLineStep when a reader leaves before the Summary step shows the pass colour.
constexpr char16_t kPulledOutDuringTest[] = u" Pulled out during the test: FAIL";
// Its exchanges were over: the verdict the test measured stands.
constexpr char16_t kPulledOutAfterLastStep[] = u" Pulled out after its last step";
// The step boxes line mode carries from one reader to the next.
struct CarriedStep {
    TestStep step;
    int box;
};
// RememberSteps saves these three boxes into lastSteps_, indexed by step, and RestoreSteps applies
// them to the next reader.
constexpr CarriedStep kCarriedSteps[] = {
    {FwVersion, IDC_CHK_FW_VERSION}, {GetUid, IDC_CHK_GET_UID}, {WriteRead, IDC_CHK_WRITE_READ}};

// The kind picks the widget BuildControls makes: a push button, a non-exclusive radio button, a
// two- or three-state check box, a sunken QLabel, a ResultLabel or a digits-only line edit.
struct TemplateControl {
    int id;
    enum Kind { Button, Radio, Check, Check3, Sunken, Result, Edit } kind;
    const char16_t *text;
    // Converted to pixels by DialogRect using the base units of the template font.
    int x, y, width, height;
};

// The controls in template (tab) order; ids, texts and positions in dialog
// units as the dialog was designed. Group boxes and captions that no code
// touches are made separately.
constexpr TemplateControl kControls[] = {
    {IDC_START_TEST, TemplateControl::Button, u"&Start Test", 177, 64, 57, 20},
    {IDC_READER_SCAN, TemplateControl::Button, u"&Reader Scan", 177, 87, 57, 19},
    {IDC_RADIO_VARNEX_USB, TemplateControl::Radio, u"Varnex Series - USB", 27, 27, 77, 10},
    {IDC_RADIO_NFC_USB, TemplateControl::Radio, u"NFC - USB (PC/SC)", 27, 61, 76, 10},
    {IDC_RADIO_NFC_SERIAL, TemplateControl::Radio, u"NFC - Serial (Virtual COM / RS232)", 27, 78,
     125, 10},
    {IDC_RADIO_VARNEX_SERIAL, TemplateControl::Radio, u"Varnex Series - Serial", 27, 44, 81, 10},
    {IDC_STATUS, TemplateControl::Sunken, u" Status", 0, 239, 106, 11},
    {IDC_VERSION, TemplateControl::Sunken, u" Ver", 108, 239, 53, 11},
    {IDC_PSN_HEX, TemplateControl::Sunken, u" PSN", 163, 239, 84, 11},
    {IDC_READER_NAME, TemplateControl::Sunken, u" Reader Name", 0, 252, 79, 11},
    {IDC_PORT, TemplateControl::Sunken, u"                  ", 81, 252, 80, 11},
    {IDC_CHK_FW_VERSION, TemplateControl::Check, u" FW Version", 28, 137, 56, 10},
    {IDC_CHK_CONNECT_CARD, TemplateControl::Check3, u" Connect Card", 28, 154, 64, 10},
    {IDC_CHK_GET_UID, TemplateControl::Check, u" Get UID", 28, 172, 45, 10},
    {IDC_CHK_WRITE_READ, TemplateControl::Check, u" Write && Read (MIFARE UL Only)", 28, 191, 120,
     10},
    {IDC_CHK_SUMMARY, TemplateControl::Check3, u" Summary", 28, 209, 49, 10},
    {IDC_RES_FW_VERSION, TemplateControl::Result, u"          ", 148, 137, 73, 9},
    {IDC_RES_GET_UID, TemplateControl::Result, u"", 148, 172, 73, 9},
    {IDC_RES_CONNECT_CARD, TemplateControl::Result, u"", 148, 154, 73, 9},
    {IDC_RES_WRITE_READ, TemplateControl::Result, u"", 148, 191, 73, 9},
    {IDC_RES_SUMMARY, TemplateControl::Result, u"", 148, 209, 73, 9},
    {IDC_MJ, TemplateControl::Edit, u"", 192, 30, 13, 12},
    {IDC_MI, TemplateControl::Edit, u"", 208, 30, 13, 12},
    {IDC_PSN_DEC, TemplateControl::Sunken, u" PSN", 163, 252, 84, 11},
    {IDC_RADIO_LEGIC_SERIAL, TemplateControl::Radio, u"Legic - Serial (Virtual COM / RS232)", 27,
     95, 128, 10},
};

// Built before the controls and lowered, so that they sit behind the controls that overlap them.
struct TemplateFrame {
    const char *text;
    bool group;  // group box, else a plain caption
    bool greyed; // drawn disabled, as the template has it
    int x, y, width, height;
};

constexpr TemplateFrame kFrames[] = {
    {"Detected Reader Types", true, true, 13, 10, 150, 104},
    {"Results", true, false, 13, 120, 221, 107},
    {"Mj", false, true, 196, 22, 8, 8},
    {"Mi", false, true, 212, 22, 8, 8},
    {"FW Ver (PO)", true, false, 178, 10, 56, 43},
};

// Tries each step index from 0 to kTestStepCount-1 with ResultLabelOf; -1 means no step, and a
// ResultLabel with -1 paints as a plain label.
int StepOfResultLabel(int id) {
    for (int step = 0; step < kTestStepCount; ++step)
        if (ResultLabelOf(static_cast<TestStep>(step)) == id)
            return step;
    return -1;
}

// Reverse of RadioOf over the five reader kinds; any other id gives None.
ReaderKind KindOfRadio(int id) {
    for (ReaderKind kind : {VarnexUsb, VarnexSerial, NfcUsb, NfcSerial, LegicSerial})
        if (RadioOf(kind) == id)
            return kind;
    return None;
}

// QChar and char16_t are both 16-bit UTF-16 units, so the data is reinterpreted in place; the
// explicit length means no terminator is needed.
QString ToQString(std::u16string_view text) {
    return QString(reinterpret_cast<const QChar *>(text.data()),
                   static_cast<qsizetype>(text.size()));
}

std::u16string FromQString(const QString &text) {
    return text.toStdU16String();
}

// Anything other than Checked or PartiallyChecked is stored as unchecked.
int CheckStateOf(Qt::CheckState state) {
    switch (state) {
    case Qt::Checked:
        return BST_CHECKED;
    case Qt::PartiallyChecked:
        return BST_INDETERMINATE;
    default:
        return BST_UNCHECKED;
    }
}

QMessageBox::Icon QtIconOf(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    default:
        return QMessageBox::Information;
    }
}

// Red is in the lowest byte, green in the next and blue in the third; the top byte is ignored. For
// example, 0x0000FF00 gives (0, 255, 0) and 0x000000FF gives pure red.
QColor ColourOf(std::uint32_t windowsColour) {
    return QColor(windowsColour & 0xFF, (windowsColour >> 8) & 0xFF, (windowsColour >> 16) & 0xFF);
}

// $XDG_CONFIG_HOME/reader-kit/tavisto.conf, beside the user's port map.
QString UserSettingsFile() {
    // Takes the directory that holds the port map file and appends tavisto.conf to it.
    return QString::fromStdString(
        (std::filesystem::path(UserPortMapFile()).parent_path() / "tavisto.conf").string());
}

} // namespace

ResultLabel::ResultLabel(int step, QWidget *parent) : QLabel(parent), step_(step) {}

void ResultLabel::paintEvent(QPaintEvent *event) {
    // A colour of 0 means the step has no colour yet, or the label has no step, so the label
    // paints normally; this also covers a colour that is pure black.
    const std::uint32_t colour = step_ >= 0 ? Station().stepColour[step_] : 0;
    if (colour == 0) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    // Only the text gets the step's colour; the rest of the label is the
    // label's own black. The verdict texts are padded with blanks to more
    // than the label's width, so the colour fills it from side to side.
    const QRect area = contentsRect();
    painter.fillRect(area, Qt::black);
    const QFontMetrics metrics(font());
    // Vertically centred: for an area 15 px high and a font 13 px high, the band starts 1 px below
    // the top. Its width is the text's full advance, padding blanks included.
    const QRect textRect(area.left(), area.top() + (area.height() - metrics.height()) / 2,
                         metrics.horizontalAdvance(text()), metrics.height());
    // The padded text is wider than the label, so clipping keeps the band and the text off the
    // frame.
    painter.setClipRect(area);
    painter.fillRect(textRect, ColourOf(colour));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

// The order of the calls below matters: widgets must exist before the tab chain is set, and the
// records must be seeded before binding, because binding copies every record into its widget.
DadevuvuDev::DadevuvuDev(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("qvo-lite"));
    setFont(TemplateFont());
    // Every geometry computed by DialogRect depends on these units, so the font has to be set
    // first.
    units_ = BaseUnitsOf(font());
    setFixedSize(DialogRect(units_, 0, 0, 247, 263).size());
    icon_ = TavistoIcon();
    setWindowIcon(icon_);

    BuildControls();
    SetTabOrder();
    InitialiseRecords();
    BindToDialog();
    ConnectOperatorActions();
}

// Stops the watchers so no more reader events are queued, and lets the scan thread finish (running
// its pending calls) before unbinding. The wait cursor is restored only if this window set it,
// because override cursors stack.
DadevuvuDev::~DadevuvuDev() {
    StopWatchers();
    WaitForScanThread();
    TheDialog().Unbind();
    if (waitCursorShown_)
        QApplication::restoreOverrideCursor();
}

// controls_ is indexed by id minus kFirstControlId; ids out of range, and slots in range that have
// no table entry, give nullptr.
QWidget *DadevuvuDev::Control(int id) const {
    return id >= kFirstControlId && id <= kLastControlId ? controls_[id - kFirstControlId]
                                                         : nullptr;
}

void DadevuvuDev::BuildControls() {
    for (const TemplateFrame &f : kFrames) {
        QWidget *frame = f.group ? static_cast<QWidget *>(new QGroupBox(f.text, this))
                                 : static_cast<QWidget *>(new QLabel(f.text, this));
        frame->setGeometry(DialogRect(units_, f.x, f.y, f.width, f.height));
        // The controls inside a frame are its siblings, not its children, so a
        // greyed frame leaves them enabled.
        frame->setEnabled(!f.greyed);
        // Keeps the frame beneath the controls that are created afterwards over the same area.
        frame->lower();
    }
    for (const TemplateControl &c : kControls) {
        const QString text = ToQString(c.text);
        QWidget *w = nullptr;
        switch (c.kind) {
        case TemplateControl::Button: {
            auto *button = new QPushButton(text, this);
            // The default button is set only from the dialog record, in SyncWindowState.
            button->setAutoDefault(false);
            w = button;
            break;
        }
        case TemplateControl::Radio: {
            auto *radio = new QRadioButton(text, this);
            // The handlers set all five check states themselves.
            radio->setAutoExclusive(false);
            w = radio;
            break;
        }
        case TemplateControl::Check:
        case TemplateControl::Check3: {
            auto *box = new QCheckBox(text, this);
            box->setTristate(c.kind == TemplateControl::Check3);
            w = box;
            break;
        }
        case TemplateControl::Sunken:
        case TemplateControl::Result: {
            auto *label = c.kind == TemplateControl::Result
                              ? new ResultLabel(StepOfResultLabel(c.id), this)
                              : new QLabel(this);
            label->setText(text);
            label->setTextFormat(Qt::PlainText);
            label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            label->setLineWidth(1);
            label->setWordWrap(false);
            // Result labels are centred vertically, the port label horizontally, and the rest sit
            // top-left.
            Qt::Alignment align = Qt::AlignTop | Qt::AlignLeft;
            if (c.kind == TemplateControl::Result)
                align = Qt::AlignVCenter | Qt::AlignLeft;
            else if (c.id == IDC_PORT)
                align = Qt::AlignTop | Qt::AlignHCenter;
            label->setAlignment(align);
            w = label;
            break;
        }
        case TemplateControl::Edit: {
            auto *edit = new QLineEdit(text, this);
            edit->setMaxLength(kVersionBoxLength);
            // Together with the maximum length, each box accepts zero to two digits and nothing
            // else.
            edit->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[0-9]*")), edit));
            edit->setTextMargins(0, 0, 0, 0);
            // Lets eventFilter see key strokes for the arrow and Backspace moves between Mj and
            // Mi.
            edit->installEventFilter(this);
            w = edit;
            break;
        }
        }
        // The focus tracking turns the focused widget back into a control id with
        // objectName().toInt().
        w->setObjectName(QString::number(c.id));
        w->setGeometry(DialogRect(units_, c.x, c.y, c.width, c.height));
        controls_[c.id - kFirstControlId] = w;
    }
    // The table makes these ids buttons and edits, so the static casts match the widgets created
    // above.
    startTest_ = static_cast<QPushButton *>(Control(IDC_START_TEST));
    readerScan_ = static_cast<QPushButton *>(Control(IDC_READER_SCAN));
    mj_ = static_cast<QLineEdit *>(Control(IDC_MJ));
    mi_ = static_cast<QLineEdit *>(Control(IDC_MI));
    // Below the buttons, in the space the template leaves free there.
    lineBox_ = new QCheckBox(QString::fromUtf8(kLineModeText), this);
    lineBox_->setObjectName(QStringLiteral("line-mode"));
    lineBox_->setGeometry(DialogRect(units_, 177, 108, 57, 10));
}

// Chains the focusable controls in table order and skips labels, whose focus policy is NoFocus.
void DadevuvuDev::SetTabOrder() {
    QWidget *previous = nullptr;
    for (const TemplateControl &c : kControls) {
        QWidget *w = Control(c.id);
        if (w->focusPolicy() == Qt::NoFocus)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

void DadevuvuDev::InitialiseRecords() {
    Dialog &d = TheDialog();
    // Unbinding first stops these writes from calling into a window that is not bound yet.
    d.Unbind();
    d.Clear();
    for (const TemplateControl &c : kControls) {
        d.SetText(c.id, c.text);
        const bool startsDisabled =
            c.kind == TemplateControl::Button || c.kind == TemplateControl::Edit;
        d.Enable(c.id, !startsDisabled);
    }
}

void DadevuvuDev::BindToDialog() {
    // The three callbacks are: run a call on the window thread, refresh after a change (kNoControl
    // means window-wide state, otherwise one control), and show a message box.
    TheDialog().Bind([this](const std::function<void()> &call) { RunOnWindowThread(call); },
                     [this](int id) {
                         if (id == kNoControl)
                             SyncWindowState();
                         else
                             SyncControl(id);
                     },
                     [this](std::u16string_view text, MessageIcon icon) {
                         QMessageBox box(QtIconOf(icon), QStringLiteral("Tavisto"), ToQString(text),
                                         QMessageBox::Ok, this);
                         box.exec();
                     });
    // After binding, each widget is filled once from its record.
    for (const TemplateControl &c : kControls)
        SyncControl(c.id);
}

// The check-box branch has to come before the generic button branch, because check boxes are also
// QAbstractButtons.
void DadevuvuDev::SyncControl(int id) {
    QWidget *w = Control(id);
    if (!w)
        return;
    Dialog &d = TheDialog();
    const QString text = ToQString(d.Text(id));
    w->setEnabled(d.IsEnabled(id));
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        // Mj's auto-advance follows from textChanged; a change of the enabled
        // state alone must not move the focus, but the program writing the
        // same digits into Mj again is an edit of Mj.
        if (edit->text() != text)
            edit->setText(text);
        else if (id == IDC_MJ && d.TextWrites(id) != mjTextWrites_)
            MjTextChanged();
        if (id == IDC_MJ)
            mjTextWrites_ = d.TextWrites(id);
    } else if (auto *box = qobject_cast<QCheckBox *>(w)) {
        box->setText(text);
        const int state = d.Check(id);
        if (state == BST_INDETERMINATE) {
            // In Qt, setting PartiallyChecked turns on tristate, so below tristate is reset and
            // only Connect Card and Summary keep three states when the operator clicks.
            box->setCheckState(Qt::PartiallyChecked);
        } else {
            box->setCheckState(state == BST_CHECKED ? Qt::Checked : Qt::Unchecked);
            box->setTristate(id == IDC_CHK_CONNECT_CARD || id == IDC_CHK_SUMMARY);
        }
    } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
        button->setText(text);
        if (qobject_cast<QRadioButton *>(w))
            button->setChecked(d.Check(id) == BST_CHECKED);
    } else if (auto *label = qobject_cast<QLabel *>(w)) {
        label->setText(text);
        // The test run holds the window thread; its progress lines must show
        // as they come.
        if (id == IDC_STATUS && label->isVisible())
            label->repaint();
    }
}

// Applies the window-wide parts of the dialog record: the default button, the wait cursor and the
// focus.
void DadevuvuDev::SyncWindowState() {
    Dialog &d = TheDialog();
    startTest_->setDefault(d.DefaultButton() == IDC_START_TEST);
    readerScan_->setDefault(d.DefaultButton() == IDC_READER_SCAN);

    const bool wait = d.WaitCursor();
    // Acts only on a change, because each setOverrideCursor needs its own restore.
    if (wait != waitCursorShown_) {
        if (wait)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QApplication::restoreOverrideCursor();
        waitCursorShown_ = wait;
    }

    // A focus change asked for on the scan thread has no effect; the
    // end-of-scan step sets the focus on the window thread.
    QWidget *target = Control(d.Focus());
    if (!runningCallFromScan_ && target && target->isEnabled()) {
        if (focusWidget() != target) {
            target->setFocus(Qt::OtherFocusReason);
            if (target == mj_)
                mj_->end(false); // caret after the digits, where typing goes on
        }
    } else {
        QWidget *current = focusWidget();
        // When the requested focus cannot be applied, the widget that really has focus is written
        // back, so the record matches the window.
        d.StoreFocus(current ? current->objectName().toInt() : kNoControl);
    }
}

void DadevuvuDev::ConnectOperatorActions() {
    Dialog &d = TheDialog();
    connect(startTest_, &QPushButton::clicked, this, [this] { RunTest(); });
    connect(lineBox_, &QCheckBox::clicked, this, [this](bool on) {
        SetLineMode(on);
        RememberLineMode(on);
    });
    connect(readerScan_, &QPushButton::clicked, this, [this] { ReaderScanClicked(); });
    for (const TemplateControl &c : kControls) {
        QWidget *w = Control(c.id);
        const int id = c.id;
        if (auto *radio = qobject_cast<QRadioButton *>(w)) {
            // toggled also fires when SyncControl sets the radio from its record, so the record
            // stays current; clicked fires only on operator activation, so only operator clicks
            // select a reader kind.
            connect(radio, &QRadioButton::toggled, this,
                    [&d, id](bool on) { d.StoreCheck(id, on ? BST_CHECKED : BST_UNCHECKED); });
            connect(radio, &QRadioButton::clicked, this,
                    [id] { SelectReaderKind(KindOfRadio(id)); });
        } else if (auto *box = qobject_cast<QCheckBox *>(w)) {
            connect(box, &QCheckBox::stateChanged, this, [&d, id](int state) {
                d.StoreCheck(id, CheckStateOf(static_cast<Qt::CheckState>(state)));
            });
        } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
            connect(edit, &QLineEdit::textChanged, this, [this, &d, id](const QString &text) {
                d.StoreText(id, FromQString(text));
                if (id == IDC_MJ)
                    MjTextChanged();
            });
        }
    }
    // The signal covers the whole application; only focus inside this window is stored, so the
    // About box's focus is ignored.
    connect(qApp, &QApplication::focusChanged, this, [this, &d](QWidget *, QWidget *now) {
        if (now && now->window() == this)
            d.StoreFocus(now->objectName().toInt());
    });
}

// Once Mj holds both digits, the dialog layer is asked to move the focus to Mi.
void DadevuvuDev::MjTextChanged() {
    if (mj_->text().size() == kVersionBoxLength)
        TheDialog().SetFocus(IDC_MI);
}

bool DadevuvuDev::StartUp() {
    // The entry that Windows puts in the system menu lives in the window's
    // context menu and on F1 (see contextMenuEvent, keyPressEvent).
    setWindowIcon(icon_);
    instance_ = std::make_unique<SingleInstance>(kTavistoInstanceName);
    // On failure this calls QDialog::reject directly, bypassing CloseHandling, because no scan has
    // started yet.
    if (!instance_->Acquired()) {
        TheDialog().MessageBox(kAnotherInstance, MessageIcon::Error);
        QDialog::reject();
        return false;
    }
    ShowProgramVersion();
    TheDialog().SetDefaultButton(IDC_START_TEST);
    ResetWindow();
    SetStatusText(kSearchingForReaders);
    // Watching before the scan: a reader plugged in during it is not missed.
    if (LineMode() ||
        QSettings(UserSettingsFile(), QSettings::IniFormat).value(kLineModeKey, false).toBool())
        SetLineMode(true);
    StartReaderScanThread();
    return true;
}

void DadevuvuDev::ShowProgramVersion() {
    // snprintf truncates to 63 characters and a terminator if the text would be longer.
    char version[64];
    std::snprintf(version, sizeof version, "Tavisto V%d.%d", TAVISTO_VERSION_MAJOR,
                  TAVISTO_VERSION_MINOR);
    text::CopyWide(text::Widen(version), Station().programVersionText);
    setWindowTitle(ToQString(text::View(Station().programVersionText)));
}

// Drops the line machine's progress, any queued road scan and the line's PC/SC reader, and clears
// an earlier close request before scanning everything again.
void DadevuvuDev::ReaderScanClicked() {
    // A full scan finds what is plugged in now; the line starts afresh.
    line_.Restart();
    roadScanPending_ = false;
    LinePcscReader().clear();
    ResetWindow();
    closeRequested_ = 0;
    SetStatusText(kSearchingForReaders);
    StartReaderScanThread();
}

void DadevuvuDev::StartReaderScanThread(std::optional<ReaderPlace> road) {
    // A std::thread that is still joinable cannot be reassigned without terminating the program,
    // so the previous scan is joined first.
    JoinScanThread();
    roadScan_ = road.has_value();
    // Scanning before the thread exists: a close from now on waits for the
    // scan instead of closing the window under a thread that is starting.
    Station().scanState = Scanning;
    {
        std::lock_guard lock(callsMutex_);
        scanThreadDone_ = false;
    }
    // Each start bumps the generation, so an end notice queued by an older scan can be told apart.
    scanThread_ = std::thread(&DadevuvuDev::ReaderScanThread, this, ++scanGeneration_, road);
}

// Runs on the scan thread; window work reaches the window thread through the RunOnWindowThread
// callback given to Bind.
void DadevuvuDev::ReaderScanThread(unsigned generation, std::optional<ReaderPlace> road) {
    // scanState is already Scanning (set by the window thread) and may have
    // become StopRequested since; setting it here would lose that request.
    if (road)
        roadKind_ = ScanRoad(*road);
    else
        DiscoverReaders();
    ShowScanResult();
    StationState &s = Station();
    // The end notice is queued before scanThreadDone_ is set, so a WaitForScanThread that sees
    // done can join the thread right away.
    s.scanFinished = 1;
    s.scanState = Idle;
    QMetaObject::invokeMethod(
        this, [this, generation] { ScanThreadEnded(generation); }, Qt::QueuedConnection);
    std::lock_guard lock(callsMutex_);
    scanThreadDone_ = true;
    callsChanged_.notify_all();
}

void DadevuvuDev::ScanThreadEnded(unsigned generation) {
    // Example: scan 3 has queued its end notice, but a click has started scan 4, which joined scan
    // 3; scanGeneration_ is 4, so the notice for 3 is dropped.
    if (generation != scanGeneration_)
        return; // a scan started since has already collected this one
    JoinScanThread();
    if (closeRequested_)
        CloseHandling();
    else
        EndOfScanStep();
    // Read before the observer and the line steps run, since either may start a new scan that sets
    // roadScan_ again.
    const bool road = roadScan_;
    roadScan_ = false;
    if (scanEndedObserver_)
        scanEndedObserver_();
    // CloseHandling has already rejected the window, so no line step follows.
    if (closeRequested_)
        return;
    // A road scan that found a kind restores the carried boxes; one that found nothing clears the
    // fields. Either way the line machine learns the outcome and whether the version is ready.
    if (road) {
        if (roadKind_ != None) {
            RestoreSteps();
        } else {
            LinePcscReader().clear();
            ReadyForNextReader(kWaitingForReader, false);
        }
        TakeLineStep(line_.RoadScanned(roadKind_ != None, VersionReady()));
    } else if (roadScanPending_) {
        roadScanPending_ = false;
        ScanRoadOf(line_.Current());
    }
}

void DadevuvuDev::ScanRoadOf(const ReaderPlace &place) {
    // Reset so that a kind from an earlier road scan is not reported if this one finds nothing.
    roadKind_ = None;
    PrepareRoadScan();
    StartReaderScanThread(place);
}

// Start Test's click, whoever makes it: the run, its record, and what line
// mode does after the verdict.
void DadevuvuDev::RunTest() {
    // Boxes are saved before the run. The verdict time is taken as soon as StartTest returns, so
    // writing the record does not count toward it.
    RememberSteps();
    line_.TestStarted();
    StartTest();
    const LineClock::time_point verdict = LineClock::now();
    AppendTestRecordOfLastRun();
    TakeLineStep(line_.TestEnded(verdict));
}

void DadevuvuDev::RememberLineMode(bool on) {
    QSettings(UserSettingsFile(), QSettings::IniFormat).setValue(kLineModeKey, on);
}

void DadevuvuDev::SetLineMode(bool on) {
    // Already in that state: only the check box is synced, and the watchers are not restarted.
    if (on == LineMode()) {
        lineBox_->setChecked(on);
        return;
    }
    line_.SetOn(on);
    lineBox_->setChecked(on);
    roadScanPending_ = false;
    if (on) {
        StartWatchers();
    } else {
        StopWatchers();
        LinePcscReader().clear();
    }
    // Waiting for the first reader: its version can be typed before it comes.
    if (on && Station().scanState == Idle && !startTest_->isEnabled()) {
        TheDialog().Enable(IDC_MJ, true);
        TheDialog().Enable(IDC_MI, true);
    }
}

void DadevuvuDev::StartWatchers() {
    // Posts each event to the window thread, so ReaderEventArrived and the line machine always run
    // there, whatever thread reports.
    const auto sink = [this](const ReaderEvent &event) {
        QMetaObject::invokeMethod(
            this, [this, event] { ReaderEventArrived(event); }, Qt::QueuedConnection);
    };
    std::string why;
    pcscWatch_ = MakePcscWatch();
    // A watcher that fails to start logs its reason and is dropped; line mode carries on with the
    // other watcher.
    if (!pcscWatch_->Start(sink, &why)) {
        std::fprintf(stderr, "tavisto: line mode does not see PC/SC readers: %s\n", why.c_str());
        pcscWatch_.reset();
    }
    serialWatch_ = MakeSerialWatch();
    if (!serialWatch_->Start(sink, &why)) {
        std::fprintf(stderr, "tavisto: line mode does not see serial devices: %s\n", why.c_str());
        serialWatch_.reset();
    }
}

void DadevuvuDev::StopWatchers() {
    if (pcscWatch_)
        pcscWatch_->Stop();
    if (serialWatch_)
        serialWatch_->Stop();
    pcscWatch_.reset();
    serialWatch_.reset();
}

void DadevuvuDev::ReaderEventArrived(const ReaderEvent &event) {
    if (event.change == ReaderEvent::Change::Arrived)
        TakeLineStep(line_.Arrived(event.place));
    else
        TakeLineStep(line_.Left(event.place, event.at));
}

// The observer hears each step first. ScanRoad and StartTest return at once; the other steps then
// ask line_.Next and recurse until it answers Nothing.
void DadevuvuDev::TakeLineStep(LineStep step) {
    if (lineObserver_)
        lineObserver_(step);
    switch (step) {
    case LineStep::ScanRoad:
        // Deferred while a thread object exists or the scan state is not Idle; ScanThreadEnded
        // starts it later.
        if (ScanThreadRunning() || Station().scanState != Idle)
            roadScanPending_ = true; // after the scan that runs now
        else
            ScanRoadOf(line_.Current());
        return;
    case LineStep::StartTest:
        RunTest();
        return;
    case LineStep::LeftDuringTest:
        LinePcscReader().clear();
        // If Summary already shows the pass colour, the test's exchanges had finished and the
        // verdict stands; otherwise the departure is reported as a failure.
        ReadyForNextReader(Station().stepColour[Summary] == ColourPass ? kPulledOutAfterLastStep
                                                                       : kPulledOutDuringTest,
                           true);
        break;
    case LineStep::ClearFields:
        LinePcscReader().clear();
        ReadyForNextReader(kWaitingForReader, false);
        break;
    case LineStep::Nothing:
    case LineStep::Queue:
    case LineStep::WaitForOperator:
        break;
    }
    if (const LineStep next = line_.Next(); next != LineStep::Nothing)
        TakeLineStep(next);
}

// Needs no version when the FW Version box is unchecked or disabled. Otherwise both boxes must be
// non-empty: Mj "3" with an empty Mi gives false.
bool DadevuvuDev::VersionReady() const {
    const Dialog &d = TheDialog();
    if (d.Check(IDC_CHK_FW_VERSION) != BST_CHECKED || !d.IsEnabled(IDC_CHK_FW_VERSION))
        return true;
    return !d.Text(IDC_MJ).empty() && !d.Text(IDC_MI).empty();
}

// Only enabled boxes are saved; -1 in lastSteps_ means never saved, and RestoreSteps skips those
// steps.
void DadevuvuDev::RememberSteps() {
    for (const CarriedStep &c : kCarriedSteps)
        if (TheDialog().IsEnabled(c.box))
            lastSteps_[c.step] = TheDialog().Check(c.box);
}

// The boxes the operator ticked for the last reader, where the new reader's
// kind offers them.
void DadevuvuDev::RestoreSteps() {
    for (const CarriedStep &c : kCarriedSteps)
        if (lastSteps_[c.step] >= 0 && TheDialog().IsEnabled(c.box))
            TheDialog().SetCheck(c.box, lastSteps_[c.step]);
}

// joinable stays true after the thread function returns, until the thread is joined.
bool DadevuvuDev::ScanThreadRunning() const {
    return scanThread_.joinable();
}

void DadevuvuDev::JoinScanThread() {
    if (scanThread_.joinable())
        scanThread_.join();
}

// Asks the scan to stop, then keeps running its pending calls while waiting. The scan thread may
// be blocked in RunOnWindowThread, and a plain join would then never return.
void DadevuvuDev::WaitForScanThread() {
    if (!scanThread_.joinable())
        return;
    Station().scanState = StopRequested;
    std::unique_lock lock(callsMutex_);
    for (;;) {
        RunPendingCalls(lock);
        if (scanThreadDone_)
            break;
        // Wakes when the thread is done or when it has queued a new call.
        callsChanged_.wait(lock, [this] { return scanThreadDone_ || !pendingCalls_.empty(); });
    }
    lock.unlock();
    scanThread_.join();
}

void DadevuvuDev::RunOnWindowThread(const std::function<void()> &call) {
    if (QThread::currentThread() == thread()) {
        call();
        return;
    }
    // The PendingCall lives on this stack frame, and that is sound only because the function waits
    // below until done is set.
    PendingCall pending{&call};
    {
        std::lock_guard lock(callsMutex_);
        pendingCalls_.push_back(&pending);
    }
    // The posted lambda drains every queued call; if WaitForScanThread has already run them, it
    // finds the queue empty.
    QMetaObject::invokeMethod(
        this,
        [this] {
            std::unique_lock lock(callsMutex_);
            RunPendingCalls(lock);
        },
        Qt::QueuedConnection);
    std::unique_lock lock(callsMutex_);
    callsChanged_.wait(lock, [&pending] { return pending.done; });
}

void DadevuvuDev::RunPendingCalls(std::unique_lock<std::mutex> &lock) {
    while (!pendingCalls_.empty()) {
        PendingCall *pending = pendingCalls_.front();
        pendingCalls_.pop_front();
        // The lock is released during the call, so the scan thread can queue more calls. The flag
        // stops SyncWindowState from moving the focus for these calls.
        lock.unlock();
        runningCallFromScan_ = true;
        (*pending->call)();
        runningCallFromScan_ = false;
        lock.lock();
        // done is set under the lock and notify_all wakes every waiter, each of which checks its
        // own PendingCall.
        pending->done = true;
        callsChanged_.notify_all();
    }
}

// When a scan is running, only a stop is requested. ScanThreadEnded sees closeRequested_ and calls
// this again, now with the state Idle, so the window closes then.
void DadevuvuDev::CloseHandling() {
    closeRequested_ = 1;
    if (Station().scanState == Idle) {
        QDialog::reject();
        return;
    }
    // The sweep stops at its next port; the end of the scan closes the window.
    Station().scanState = StopRequested;
}

void DadevuvuDev::reject() {
    CloseHandling();
}

bool DadevuvuDev::NavigateBetweenVersionBoxes(QObject *watched, int key) {
    if (watched == mi_ && (key == Qt::Key_Left || key == Qt::Key_Backspace) &&
        focusWidget() == mi_ && (mi_->text().isEmpty() || mi_->cursorPosition() == 0)) {
        TheDialog().SetFocus(IDC_MJ);
        mj_->end(false);
        return true;
    }
    if (watched == mj_ && (key == Qt::Key_Right || key == Qt::Key_Delete) && focusWidget() == mj_ &&
        (mj_->text().isEmpty() || mj_->cursorPosition() == kVersionBoxLength)) {
        TheDialog().SetFocus(IDC_MI);
        return true;
    }
    return false;
}

bool DadevuvuDev::eventFilter(QObject *watched, QEvent *event) {
    // Key down and key up alike, as the operator's stroke arrives: Backspace
    // that empties Mi moves on when the key comes up.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        NavigateBetweenVersionBoxes(watched, static_cast<QKeyEvent *>(event)->key());
    // The key is never swallowed, so it still reaches the box after any focus move.
    return QDialog::eventFilter(watched, event);
}

void DadevuvuDev::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_F1) {
        ShowAbout();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DadevuvuDev::contextMenuEvent(QContextMenuEvent *event) {
    QMenu menu(this);
    // The menu opens at the pointer and runs the About box when its entry is chosen.
    menu.addAction(QString::fromUtf8(kAboutEntry), this, [this] { ShowAbout(); });
    menu.exec(event->globalPos());
}

void DadevuvuDev::ShowAbout() {
    // Modal and on the stack, so the About box is destroyed when the operator closes it.
    CAboutDlg about(this);
    about.exec();
}
