/*
 * Keeps the window's controls as records in one fixed array indexed by id minus kFirstControlId,
 * guarded by one recursive mutex that every public method takes. The program's setters go through
 * Change, which applies the edit under the lock and then tells the bound change handler, on the
 * dispatcher's thread when one is bound. Store methods write what the operator did without any
 * notification, and getters only read. Bind, Unbind and the message-box handler can be replaced at
 * any time, because each call copies them under the lock before using them.
 */
#include "panel/Dialog.h"

#include "common/FixedText.h"

#include <cstdio>

namespace dlg {

// The dispatcher is copied under the lock so a concurrent Bind or Unbind cannot swap it mid-call.
// run captures id and apply by reference, which holds only because the dispatcher runs it before
// Change returns.
void Dialog::Change(int id, const std::function<void()> &apply) {
    Dispatcher dispatcher;
    {
        std::lock_guard lock(mutex_);
        dispatcher = dispatcher_;
    }
    // The edit and the handler read share one locked block, so the handler told is the one bound
    // when the change took effect. It is then called after the lock is released.
    auto run = [&] {
        ChangeHandler onChange;
        {
            std::lock_guard lock(mutex_);
            apply();
            onChange = onChange_;
        }
        if (onChange)
            onChange(id);
    };
    if (dispatcher)
        dispatcher(run);
    else
        run();
}

void Dialog::SetText(int id, std::u16string_view text) {
    if (!Valid(id))
        return;
    // An invalid id returns before Change, so no handler hears of it. For a valid one, IDC_PSN_HEX
    // (1019) lands in slot 18, and textWrites counts a rewrite of identical text too.
    Change(id, [&] {
        Record &record = records_[id - kFirstControlId];
        record.text.assign(text);
        ++record.textWrites;
    });
}

std::u16string Dialog::Text(int id) const {
    std::lock_guard lock(mutex_);
    // Out-of-range ids read as a fresh record would: empty text, zero writes, disabled and
    // unchecked.
    return Valid(id) ? records_[id - kFirstControlId].text : std::u16string();
}

unsigned Dialog::TextWrites(int id) const {
    std::lock_guard lock(mutex_);
    return Valid(id) ? records_[id - kFirstControlId].textWrites : 0;
}

void Dialog::Enable(int id, bool enabled) {
    if (!Valid(id))
        return;
    Change(id, [&] { records_[id - kFirstControlId].enabled = enabled; });
}

bool Dialog::IsEnabled(int id) const {
    std::lock_guard lock(mutex_);
    return Valid(id) && records_[id - kFirstControlId].enabled;
}

void Dialog::SetCheck(int id, int state) {
    if (!Valid(id))
        return;
    Change(id, [&] { records_[id - kFirstControlId].check = state; });
}

int Dialog::Check(int id) const {
    std::lock_guard lock(mutex_);
    return Valid(id) ? records_[id - kFirstControlId].check : BST_UNCHECKED;
}

void Dialog::SetFocus(int id) {
    // Focus, default button and cursor take any id unchecked and notify with kNoControl instead of
    // a control id.
    Change(kNoControl, [&] { focus_ = id; });
}

int Dialog::Focus() const {
    std::lock_guard lock(mutex_);
    return focus_;
}

void Dialog::SetDefaultButton(int id) {
    Change(kNoControl, [&] { defaultButton_ = id; });
}

int Dialog::DefaultButton() const {
    std::lock_guard lock(mutex_);
    return defaultButton_;
}

void Dialog::SetWaitCursor(bool on) {
    Change(kNoControl, [&] { waitCursor_ = on; });
}

bool Dialog::WaitCursor() const {
    std::lock_guard lock(mutex_);
    return waitCursor_;
}

void Dialog::MessageBox(std::u16string_view text, MessageIcon icon) {
    Dispatcher dispatcher;
    MessageBoxHandler handler;
    {
        std::lock_guard lock(mutex_);
        dispatcher = dispatcher_;
        handler = onMessageBox_;
    }
    // The handler gets an owned copy, and the same copy is printed to stderr when no handler is
    // bound.
    const std::u16string copy(text);
    auto show = [&] {
        if (handler)
            handler(copy, icon);
        else
            std::fprintf(stderr, "%s\n", text::Narrow(copy).c_str());
    };
    if (dispatcher)
        dispatcher(show);
    else
        show();
}

// Store methods skip Change and leave textWrites alone, so an operator edit neither echoes back to
// the widget nor counts as a program write.
void Dialog::StoreText(int id, std::u16string_view text) {
    std::lock_guard lock(mutex_);
    if (Valid(id))
        records_[id - kFirstControlId].text.assign(text);
}

void Dialog::StoreCheck(int id, int state) {
    std::lock_guard lock(mutex_);
    if (Valid(id))
        records_[id - kFirstControlId].check = state;
}

void Dialog::StoreFocus(int id) {
    std::lock_guard lock(mutex_);
    focus_ = id;
}

// All three callbacks are swapped under one lock, so Change and MessageBox never see a mix of old
// and new ones.
void Dialog::Bind(Dispatcher dispatcher, ChangeHandler onChange, MessageBoxHandler onMessageBox) {
    std::lock_guard lock(mutex_);
    dispatcher_ = std::move(dispatcher);
    onChange_ = std::move(onChange);
    onMessageBox_ = std::move(onMessageBox);
}

void Dialog::SetMessageBoxHandler(MessageBoxHandler onMessageBox) {
    std::lock_guard lock(mutex_);
    onMessageBox_ = std::move(onMessageBox);
}

void Dialog::Unbind() {
    std::lock_guard lock(mutex_);
    dispatcher_ = nullptr;
    onChange_ = nullptr;
    onMessageBox_ = nullptr;
}

// Bindings stay as they are, and no handler is told about the reset.
void Dialog::Clear() {
    std::lock_guard lock(mutex_);
    for (auto &r : records_)
        r = Record{};
    focus_ = kNoControl;
    defaultButton_ = kNoControl;
    waitCursor_ = false;
}

Dialog &TheDialog() {
    // A function-local static, built on the first call and shared by every caller after that.
    static Dialog dialog;
    return dialog;
}

} // namespace dlg
