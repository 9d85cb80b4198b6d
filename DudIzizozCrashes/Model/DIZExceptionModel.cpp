/*
 * Builds an exception model (a type, a message, the stack as one text and as parsed frames) from
 * an error, from explicit fields or from an exception's name and reason. Each stack symbol line is
 * first tried in the platform form; otherwise it is split on separators and pieces 1 to 4 give
 * file, address, class and method. A line fitting neither form is dropped, so the stack text keeps
 * every line while the frame list may be shorter. The model is valid only with a type and at least
 * one frame.
 */
#include "DudIzizozCrashes/Model/DIZExceptionModel.h"

#include <algorithm>
#include <string_view>

#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "platform/foundation/NSThread.h"

namespace {
// Blanks, dash, brackets, plus, question mark, dot and comma all split a line; a run of them
// yields no empty pieces.
constexpr std::string_view kSeparators = " -[]+?.,";

std::string describe(const DIZExceptionModel::Symbols& symbols) {
    return diz_log::describe(Value(Value::Array(symbols.begin(), symbols.end())));
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "0x" with at least one hex digit after it; "0x" alone is not an address.
bool isAddressText(std::string_view text) {
    return text.size() > 2 && text.starts_with("0x") &&
           std::all_of(text.begin() + 2, text.end(), [](char c) { return isHexDigit(c); });
}

// Only blanks are trimmed; a text of blanks alone becomes empty.
std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') + 1 - first);
}

// "<number> <image> 0x<16 hex digits> <symbol> + <offset>", the image padded with blanks and free
// to hold dots or blanks itself (a shared library's name is "libc.so.6"); nullptr for another form.
std::shared_ptr<DIZStackFrame> frameOfPlatformLine(std::string_view line) {
    // "0x" plus 16 hex digits.
    constexpr size_t kAddressLength = 18;
    const size_t numberEnd = line.find_first_not_of("0123456789");
    // The line must open with at least one digit followed by a blank.
    if (numberEnd == 0 || numberEnd == std::string_view::npos || line[numberEnd] != ' ') return nullptr;
    size_t address = line.find(" 0x", numberEnd);
    // Each " 0x" is tried in turn and the first followed by exactly 16 hex digits and a blank
    // wins, so an image name holding " 0x" is passed over. For "3  libc.so.6  0x00007f0000001000
    // main + 12" the image is "libc.so.6", the symbol "main", the offset "12".
    while (address != std::string_view::npos &&
           !(address + 1 + kAddressLength < line.size() && line[address + 1 + kAddressLength] == ' ' &&
             isAddressText(line.substr(address + 1, kAddressLength)))) {
        address = line.find(" 0x", address + 1);
    }
    if (address == std::string_view::npos) return nullptr;
    const std::string_view image = trimmed(line.substr(numberEnd, address - numberEnd));
    const std::string_view rest = line.substr(address + 2 + kAddressLength);
    // The last " + " is taken, so a symbol containing " + " keeps all but the final offset.
    const size_t plus = rest.rfind(" + ");
    if (image.empty() || plus == std::string_view::npos) return nullptr;
    const std::string_view offset = rest.substr(plus + 3);
    if (offset.empty() || offset.find_first_not_of("0123456789") != std::string_view::npos) return nullptr;
    const std::string_view symbol = rest.substr(0, plus);
    if (symbol.empty()) return nullptr;

    auto frame = std::make_shared<DIZStackFrame>();
    frame->setFileName(std::string(image));
    frame->setAddress(std::string(line.substr(address + 1, kAddressLength)));
    // A "-[Cls sel]" or "+[Cls sel]" symbol: "-[Foo bar:]" gives class "Foo" and method "bar:".
    const bool method = symbol.size() > 3 && (symbol[0] == '-' || symbol[0] == '+') && symbol[1] == '[' &&
                        symbol.back() == ']' && symbol.find(' ') != std::string_view::npos;
    if (method) {
        const std::string_view inside = symbol.substr(2, symbol.size() - 3);
        const size_t blank = inside.find(' ');
        frame->setClassName(std::string(inside.substr(0, blank)));
        frame->setMethodName(std::string(inside.substr(blank + 1)));
    } else if (!isAddressText(symbol)) {
        frame->setMethodName(std::string(symbol));
    }
    return frame;
}

std::vector<std::string_view> piecesOf(std::string_view line) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < line.size()) {
        const size_t end = std::min(line.find_first_of(kSeparators, start), line.size());
        if (end > start) pieces.push_back(line.substr(start, end - start));
        // When no separator remains end equals the size, so this step ends the loop.
        start = end + 1;
    }
    return pieces;
}
}  // namespace

void DIZExceptionModel::initWithError(const Error& error) {
    // An empty domain leaves the type unset, which makes isValid fail.
    type_ = error.domain.empty() ? Text() : Text(error.domain);
    const Dictionary* userInfo = error.userInfo.asDictionary();
    // The message is the userInfo's description, set only when userInfo is a non-empty dictionary.
    message_ = userInfo && !userInfo->empty() ? Text(diz_log::describe(error.userInfo)) : Text();
    setStack(NSThread::callStackSymbols());
}

void DIZExceptionModel::initWithType(Text type, Text message, std::optional<Symbols> stackTrace) {
    type_ = std::move(type);
    message_ = std::move(message);
    // Without a given trace, the calling thread's current stack is used.
    setStack(stackTrace ? *stackTrace : NSThread::callStackSymbols());
}

void DIZExceptionModel::fillFromException(Text name, Text reason, std::optional<Symbols> callStackSymbols) {
    type_ = std::move(name);
    message_ = std::move(reason);
    // Unlike initWithType, a missing stack here leaves the stack text unset while the frames still
    // come from the calling thread.
    if (callStackSymbols) {
        setStack(*callStackSymbols);
    } else {
        stackTrace_.reset();
        frames_ = loadStackTrace(NSThread::callStackSymbols());
    }
}

void DIZExceptionModel::setStack(const Symbols& symbols) {
    stackTrace_ = describe(symbols);
    frames_ = loadStackTrace(symbols);
}

std::vector<std::shared_ptr<DIZStackFrame>> DIZExceptionModel::loadStackTrace(const Symbols& symbols) {
    std::vector<std::shared_ptr<DIZStackFrame>> frames;
    for (const auto& line : symbols) {
        if (auto frame = frameOfPlatformLine(line)) {
            frames.push_back(std::move(frame));
            continue;
        }
        const auto pieces = piecesOf(line);
        // A line of fewer than 6 pieces is dropped. "1 App 0x10 -[Foo bar] + 5" splits into 1,
        // App, 0x10, Foo, bar, 5: file App, address 0x10, class Foo, method bar.
        if (pieces.size() < 6) continue;
        auto frame = std::make_shared<DIZStackFrame>();
        frame->setFileName(std::string(pieces[1]));
        frame->setAddress(std::string(pieces[2]));
        frame->setClassName(std::string(pieces[3]));
        frame->setMethodName(std::string(pieces[4]));
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::optional<Dictionary> DIZExceptionModel::serializeToDictionary() const {
    Dictionary dictionary;
    DIZSetIfPresent(dictionary, "type", type_);
    DIZSetIfPresent(dictionary, "message", message_);
    DIZSetIfPresent(dictionary, "stackTrace", stackTrace_);
    DIZSetIfPresent(dictionary, "frames", frames_);
    return dictionary;
}

bool DIZExceptionModel::isValid() const {
    // An empty frame list counts as missing, so a model whose lines all failed to parse is
    // invalid.
    const char* missing = !type_ ? "type" : !frames_ || frames_->empty() ? "frames" : nullptr;
    if (missing) DIZLogInvalidField(archiveClassName(), missing);
    return !missing;
}

bool DIZExceptionModel::isEqual(const DIZExceptionModel& other) const {
    return type_ == other.type_ && message_ == other.message_ && stackTrace_ == other.stackTrace_ &&
           DIZEqualLists(frames_, other.frames_);
}

void DIZExceptionModel::encodeWithCoder(KeyedArchiver& coder) const {
    DIZEncode(coder, type_, "type");
    DIZEncode(coder, message_, "message");
    DIZEncode(coder, stackTrace_, "stackTrace");
    coder.encodeObject(DIZArchived(frames_), "frames");
}

bool DIZExceptionModel::initWithCoder(KeyedUnarchiver& coder) {
    type_ = coder.decodeString("type");
    message_ = coder.decodeString("message");
    stackTrace_ = coder.decodeString("stackTrace");
    // The strings decode without failing; only the frames list decides whether decoding succeeds.
    return DIZDecodeList(coder, "frames", frames_);
}
