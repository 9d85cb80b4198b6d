/*
 * Turns plain fields into labels, wraps the shown text into lines, sizes and draws those lines,
 * and handles typing while the field is editable. lines() is the one place the text is wrapped:
 * intrinsicContentSize measures its output and drawRect places it, both with the field's font.
 * Edits run through the responder calls: becomeFirstResponder starts an edit of an editable field,
 * and both Return and giving up the focus go through endEditing, which may refuse and tells the
 * delegate when an edit ends.
 */
#include "platform/appkit/NSTextField.h"

#include <algorithm>

#include "platform/appkit/NSGraphicsContext.h"
#include "platform/foundation/Unicode.h"

std::shared_ptr<NSTextField> NSTextField::labelWithString(std::string text) {
    auto label = std::make_shared<NSTextField>();
    label->setStringValue(std::move(text));
    label->setEditable(false);
    label->setSelectable(false);
    label->setBezeled(false);
    label->setBordered(false);
    label->setDrawsBackground(false);
    return label;
}

// Only selectability differs from a plain label; the wrapping itself happens in lines() once a
// preferred maximum width is set.
std::shared_ptr<NSTextField> NSTextField::wrappingLabelWithString(std::string text) {
    auto label = labelWithString(std::move(text));
    label->setSelectable(true);
    return label;
}

std::vector<std::string> NSTextField::lines() const {
    // While the value is empty the placeholder is wrapped instead, so an empty field without a
    // placeholder gives one empty line.
    const std::string& shown = stringValue_.empty() ? placeholder_ : stringValue_;
    std::vector<std::string> out;
    TextAttributes attributes{font(), {}};
    std::string line;
    size_t start = 0;
    // Greedy wrapping at spaces and line feeds.
    while (start <= shown.size()) {
        size_t end = shown.find_first_of(" \n", start);
        std::string word = shown.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = line.empty() ? word : line + " " + word;
        // A break happens only once the line already holds a word, so a single word wider than the
        // limit stays whole on its own line; a width of 0 never breaks.
        if (!line.empty() && preferredMaxLayoutWidth_ > 0 &&
            NSStringSize(candidate, attributes).width > preferredMaxLayoutWidth_) {
            out.push_back(line);
            line = word;
        } else {
            line = candidate;
        }
        if (end == std::string::npos) break;
        // A line feed ends the line even when it is empty: "a\n\nb" gives "a", "" and "b".
        if (shown[end] == '\n') {
            out.push_back(line);
            line.clear();
        }
        start = end + 1;
    }
    // The last line is always pushed, so the result is never empty.
    out.push_back(line);
    return out;
}

CGSize NSTextField::intrinsicContentSize() const {
    CGSize text{0, 0};
    for (const auto& line : lines()) {
        CGSize size = NSStringSize(line, {font(), {}});
        text.width = std::max(text.width, size.width);
        text.height += size.height;
    }
    // The cell keeps two points of padding at each side, and a frame adds three more all round.
    CGFloat frame = (bezeled_ || bordered_) ? 3 : 0;
    return {text.width + 4 + 2 * frame, text.height + 2 * frame};
}

// Each line spans the field less its padding and is placed there by the field's alignment; the
// lines stand centred in the field's height.
void NSTextField::drawRect(const CGRect&) {
    CGRect b = bounds();
    if (drawsBackground_ && backgroundColor_) {
        backgroundColor_->setFill();
        NSRectFill(b);
    }
    bool placeholder = stringValue_.empty();
    TextAttributes attributes{font(), placeholder ? placeholderTextColor() : textColor_,
                              NSParagraphStyle{alignment(), NSLineBreakMode::ByClipping}};
    auto shown = lines();
    CGFloat lineHeight = NSStringSize("", attributes).height;
    CGFloat top = (b.height() + lineHeight * static_cast<CGFloat>(shown.size())) / 2;
    for (size_t i = 0; i < shown.size(); ++i) {
        // An empty line keeps its place in the height but draws nothing.
        if (shown[i].empty()) continue;
        CGFloat y = top - lineHeight * static_cast<CGFloat>(i + 1);
        NSStringDraw(shown[i], {2, y, std::max<CGFloat>(0, b.width() - 4), lineHeight},
                     NSStringDrawingUsesLineFragmentOrigin, attributes);
    }
}

void NSTextField::keyDown(const NSEvent& event) {
    if (!editable_) {
        NSControl::keyDown(event);
        return;
    }
    constexpr uint16_t kReturnKey = 36, kDeleteKey = 51, kEscapeKey = 53;
    // Escape is no text: it goes on up the responder chain, where a panel or an overlay may cancel.
    if (event.keyCode() == kEscapeKey) {
        NSControl::keyDown(event);
        return;
    }
    // The action is sent while the edit is still running, so the target sees the final value
    // before the delegate hears that editing ended.
    if (event.keyCode() == kReturnKey) {
        sendAction();
        endEditing();
        return;
    }
    // The edit works on a copy and is stored with one setStringValue call per key.
    std::string value = stringValue_;
    if (event.keyCode() == kDeleteKey) {
        value.resize(lastCharacterStart(value));
    } else {
        value += event.characters();
    }
    setStringValue(std::move(value));
}

bool NSTextField::becomeFirstResponder() {
    if (editable_) editing_ = true;
    // The focus is taken even when the field is not editable; a selectable field then holds it
    // without starting an edit.
    return true;
}

bool NSTextField::resignFirstResponder() {
    return endEditing();
}

// With no edit running this succeeds at once. When textShouldEndEditing refuses, editing_ stays
// set and false goes back to resignFirstResponder, so the field keeps the focus; the delegate is
// told only after editing_ is cleared and only while it is still alive.
bool NSTextField::endEditing() {
    if (!editing_) return true;
    if (!textShouldEndEditing()) return false;
    editing_ = false;
    if (auto delegate = delegate_.lock()) delegate->controlTextDidEndEditing(*this);
    return true;
}

void NSTextField::mouseDown(const NSEvent& event) {
    // Editable or selectable fields keep the click; other fields hand it to NSControl's handling.
    if (!editable_ && !selectable_) NSControl::mouseDown(event);
}
