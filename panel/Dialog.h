#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// The dialog layer: the window's controls as plain records (text, enabled,
// check state) keyed by their dialog ids, plus focus, default button, wait
// cursor and message boxes. The station code reads and writes only these
// records; the Qt window binds each widget to its record both ways. Without a
// bound window (tests, the scan thread's logic on its own) the records simply
// hold their values.

namespace dlg {

enum ControlId : int {
    IDC_START_TEST = 1001,
    IDC_READER_SCAN = 1002,
    IDC_CHK_FW_VERSION = 1003,
    IDC_CHK_CONNECT_CARD = 1004,
    IDC_CHK_GET_UID = 1005,
    IDC_CHK_WRITE_READ = 1006,
    IDC_CHK_SUMMARY = 1007,
    IDC_RES_FW_VERSION = 1008,
    IDC_RES_GET_UID = 1009,
    IDC_RES_CONNECT_CARD = 1010,
    IDC_RES_WRITE_READ = 1011,
    IDC_RES_SUMMARY = 1012,
    IDC_RADIO_VARNEX_USB = 1013,
    IDC_RADIO_VARNEX_SERIAL = 1014,
    IDC_RADIO_NFC_USB = 1015,
    IDC_RADIO_NFC_SERIAL = 1016,
    IDC_STATUS = 1017,
    IDC_VERSION = 1018,
    IDC_PSN_HEX = 1019,
    IDC_READER_NAME = 1020,
    IDC_PORT = 1021,
    IDC_RADIO_LEGIC_SERIAL = 1022,
    IDC_MJ = 1024,
    IDC_MI = 1025,
    IDC_PSN_DEC = 1026,
};

constexpr int kFirstControlId = 1001;
constexpr int kLastControlId = 1026;
constexpr int kNoControl = 0;

enum CheckState : int { BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2 };

enum class MessageIcon { Error, Warning, Information };

class Dialog {
  public:
    // Runs a change on the window thread and returns when it is done (the
    // window's stand-in for SendMessage); called for every change when bound.
    using Dispatcher = std::function<void(const std::function<void()> &)>;
    // Told, on the window thread, that control `id` changed (kNoControl: focus,
    // default button or cursor changed).
    using ChangeHandler = std::function<void(int id)>;
    using MessageBoxHandler = std::function<void(std::u16string_view text, MessageIcon icon)>;

    void SetText(int id, std::u16string_view text);
    std::u16string Text(int id) const;
    // How often the program has set the text of `id`: setting the same text
    // again is a change of the control all the same.
    unsigned TextWrites(int id) const;
    void Enable(int id, bool enabled);
    bool IsEnabled(int id) const;
    void SetCheck(int id, int state);
    int Check(int id) const;
    void SetFocus(int id);
    int Focus() const;
    void SetDefaultButton(int id);
    int DefaultButton() const;
    void SetWaitCursor(bool on);
    bool WaitCursor() const;
    // Modal: returns when the operator has answered the box.
    void MessageBox(std::u16string_view text, MessageIcon icon);

    // What the operator did in the window, stored without echoing back to it.
    void StoreText(int id, std::u16string_view text);
    void StoreCheck(int id, int state);
    void StoreFocus(int id);

    void Bind(Dispatcher dispatcher, ChangeHandler onChange, MessageBoxHandler onMessageBox);
    void SetMessageBoxHandler(MessageBoxHandler onMessageBox);
    void Unbind();

    // Back to a fresh window's records: empty, disabled, unchecked.
    void Clear();

  private:
    struct Record {
        std::u16string text;
        unsigned textWrites = 0;
        bool enabled = false;
        int check = BST_UNCHECKED;
    };

    static bool Valid(int id) { return id >= kFirstControlId && id <= kLastControlId; }
    void Change(int id, const std::function<void()> &apply);

    mutable std::recursive_mutex mutex_;
    Record records_[kLastControlId - kFirstControlId + 1];
    int focus_ = kNoControl;
    int defaultButton_ = kNoControl;
    bool waitCursor_ = false;
    Dispatcher dispatcher_;
    ChangeHandler onChange_;
    MessageBoxHandler onMessageBox_;
};

// The one window of the program.
Dialog &TheDialog();

} // namespace dlg
