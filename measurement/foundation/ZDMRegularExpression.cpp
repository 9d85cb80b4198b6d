#include "measurement/foundation/ZDMRegularExpression.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
using TextRef = std::unique_ptr<UText, TextCloser>;

// The engine reads either encoding in place, so positions come back in the caller's own units and
// malformed UTF-8 is read the engine's way rather than rejected up front.
TextRef openText(std::u16string_view text, UErrorCode* status) {
    return TextRef(utext_openUChars(nullptr, reinterpret_cast<const UChar*>(text.data()),
                                    static_cast<int64_t>(text.size()), status));
}
TextRef openText(std::string_view text, UErrorCode* status) {
    return TextRef(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), status));
}

bool failed(UErrorCode status, Error* error) {
    if (U_SUCCESS(status)) return false;
    setError(error, Error(kZDMRegularExpressionErrorDomain, status, u_errorName(status)));
    return true;
}

// What a move costs beyond what it reads: a frame of state copied (two words, and up to three for
// each group, loop or quantifier) and the operations between two moves (at most a few for each
// piece of syntax; a run of literal text is one operation, whose reading is told as read).
uint64_t unitsPerMove(std::u16string_view pattern) {
    uint64_t syntax = 0;
    for (const char16_t unit : pattern) {
        const bool alphanumeric = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                                  (unit >= u'0' && unit <= u'9');
        if (unit < 0x80 && !alphanumeric) ++syntax;
    }
    return 16 + 2 * syntax;
}
uint64_t unitsPerMove(std::string_view pattern) {
    return unitsPerMove(std::u16string(pattern.begin(), pattern.end()));
}

// The text of a metered search. The engine is handed a few units at a time, so that it comes back
// for more wherever it reads, and the meter is told of each handful (in batches, so that telling
// costs little beside reading). The engine's clones of the text (for break iterators and case
// folding) share this.
struct MeteredText {
    static constexpr int64_t kChunkUnits = 8;
    static constexpr uint64_t kBatchUnits = 1024;

    const char16_t* units;
    int64_t length;
    const ZDMRegularExpression::Meter* meter;
    uint64_t unitsPerMove;
    uint64_t pending = 0;
    bool stopped = false;

    bool tell(uint64_t work) {
        pending += work;
        return pending < kBatchUnits ? !stopped : flush();
    }
    bool flush() {
        if (!stopped && pending > 0) stopped = !meter->onWork(meter->context, std::exchange(pending, 0));
        return !stopped;
    }
    uint64_t stepUnits() const { return ZDMRegularExpression::kMovesPerStep * unitsPerMove; }
};

MeteredText& meteredText(const UText* text) {
    return *static_cast<MeteredText*>(const_cast<void*>(text->context));
}

void setChunk(UText* text, int64_t start, int64_t limit, int64_t index) {
    text->chunkContents = reinterpret_cast<const UChar*>(meteredText(text).units + start);
    text->chunkNativeStart = start;
    text->chunkNativeLimit = limit;
    text->chunkLength = static_cast<int32_t>(limit - start);
    text->nativeIndexingLimit = text->chunkLength;
    text->chunkOffset = static_cast<int32_t>(index - start);
}

// A chunk never splits a surrogate pair. Once the meter has stopped the search, the text seems to
// end wherever the engine reads next, so whatever the engine still does is quickly done.
UBool U_CALLCONV accessMetered(UText* text, int64_t index, UBool forward) {
    MeteredText& metered = meteredText(text);
    const char16_t* units = metered.units;
    const int64_t length = metered.length;
    index = std::clamp<int64_t>(index, 0, length);
    const bool inText = forward ? index < length : index > 0;
    int64_t start = forward ? index : std::max<int64_t>(index - MeteredText::kChunkUnits, 0);
    int64_t limit = forward ? std::min(index + MeteredText::kChunkUnits, length) : index;
    if (start > 0 && start < length && U16_IS_TRAIL(units[start]) && U16_IS_LEAD(units[start - 1])) --start;
    if (limit > 0 && limit < length && U16_IS_TRAIL(units[limit]) && U16_IS_LEAD(units[limit - 1])) ++limit;
    if (!inText || !metered.tell(static_cast<uint64_t>(limit - start))) {
        setChunk(text, index, index, index);
        return false;
    }
    setChunk(text, start, limit, index);
    return true;
}

UText* U_CALLCONV cloneMetered(UText* destination, const UText* source, UBool deep, UErrorCode* status) {
    if (U_FAILURE(*status)) return destination;
    if (deep) {
        *status = U_UNSUPPORTED_ERROR;
        return destination;
    }
    destination = utext_setup(destination, 0, status);
    if (U_FAILURE(*status)) return destination;
    destination->pFuncs = source->pFuncs;
    destination->context = source->context;
    destination->providerProperties = source->providerProperties;
    destination->chunkContents = source->chunkContents;
    destination->chunkNativeStart = source->chunkNativeStart;
    destination->chunkNativeLimit = source->chunkNativeLimit;
    destination->chunkLength = source->chunkLength;
    destination->nativeIndexingLimit = source->nativeIndexingLimit;
    destination->chunkOffset = source->chunkOffset;
    return destination;
}

int64_t U_CALLCONV meteredLength(UText* text) {
    return meteredText(text).length;
}

// The matcher reads only through chunks; copying out would read unmetered.
int32_t U_CALLCONV extractMetered(UText*, int64_t, int64_t, UChar*, int32_t, UErrorCode* status) {
    *status = U_UNSUPPORTED_ERROR;
    return 0;
}

constexpr UTextFuncs kMeteredFunctions = {sizeof(UTextFuncs),
                                          0,
                                          0,
                                          0,
                                          cloneMetered,
                                          meteredLength,
                                          accessMetered,
                                          extractMetered,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr};

TextRef openMetered(MeteredText& metered, UErrorCode* status) {
    TextRef text(utext_setup(nullptr, 0, status));
    if (U_FAILURE(*status)) return text;
    text->pFuncs = &kMeteredFunctions;
    text->context = &metered;
    setChunk(text.get(), 0, 0, 0);
    return text;
}

// The engine counts its stack limit in four-byte units but keeps eight-byte words in it, so it
// holds up to twice what it is told.
int32_t engineStackLimit(size_t bytes) {
    return static_cast<int32_t>(std::clamp<size_t>(bytes / 2, 1, std::numeric_limits<int32_t>::max()));
}

}  // namespace

struct ZDMRegularExpression::Compiled {
    URegularExpression* regex = nullptr;
    uint64_t unitsPerMove = 0;
    ~Compiled() {
        if (regex) uregex_close(regex);
    }

    // Each engine call does nothing once `status` holds a failure, so the first failure is the one
    // reported.
    template <typename Chars>
    static std::unique_ptr<ZDMRegularExpression> open(Chars pattern, bool caseInsensitive, Error* error) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        auto compiled = std::make_unique<Compiled>();
        const TextRef text = openText(pattern, &status);
        compiled->regex =
            uregex_openUText(text.get(), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, &parseError, &status);
        compiled->unitsPerMove = ::unitsPerMove(pattern);
        if (failed(status, error)) return nullptr;
        return std::unique_ptr<ZDMRegularExpression>(new ZDMRegularExpression(std::move(compiled)));
    }

    static UBool U_CALLCONV step(const void* context, int32_t) {
        auto* metered = static_cast<MeteredText*>(const_cast<void*>(context));
        return metered->tell(metered->stepUnits());
    }
    static UBool U_CALLCONV position(const void* context, int64_t) {
        auto* metered = static_cast<MeteredText*>(const_cast<void*>(context));
        return metered->tell(metered->unitsPerMove);
    }

    // Limits for one search: the meter's, or the step and stack limits.
    void limit(const Meter* meter, MeteredText* metered, UErrorCode* status) const {
        uregex_setTimeLimit(regex, meter ? 0 : kTimeLimitSteps, status);
        uregex_setStackLimit(regex, engineStackLimit(meter ? meter->stackLimitBytes : kStackLimitBytes),
                             status);
        uregex_setMatchCallback(regex, meter ? step : nullptr, metered, status);
        uregex_setFindProgressCallback(regex, meter ? position : nullptr, metered, status);
    }

    std::optional<Match> search(UText* text, Error* error, UErrorCode status) const {
        uregex_setUText(regex, text, &status);
        const bool found = uregex_find64(regex, 0, &status) != 0;
        int64_t start = 0;
        int64_t end = 0;
        if (found) {
            start = uregex_start64(regex, 0, &status);
            end = uregex_end64(regex, 0, &status);
        }
        // The text is borrowed only for this search; detach it so no dangling pointer stays behind.
        UErrorCode detachStatus = U_ZERO_ERROR;
        uregex_setText(regex, u"", 0, &detachStatus);
        if (failed(status, error) || !found) return std::nullopt;
        return Match{static_cast<size_t>(start), static_cast<size_t>(end - start)};
    }

    template <typename Chars>
    std::optional<Match> find(Chars chars, Error* error) const {
        UErrorCode status = U_ZERO_ERROR;
        limit(nullptr, nullptr, &status);
        const TextRef text = openText(chars, &status);
        return search(text.get(), error, status);
    }

    std::optional<Match> find(std::u16string_view chars, Error* error, const Meter& meter) const {
        MeteredText metered{chars.data(), static_cast<int64_t>(chars.size()), &meter, unitsPerMove};
        UErrorCode status = U_ZERO_ERROR;
        limit(&meter, &metered, &status);
        const TextRef text = openMetered(metered, &status);
        Error failure;
        std::optional<Match> found;
        if (metered.tell(metered.stepUnits())) found = search(text.get(), &failure, status);
        // Once the meter stopped it, the search went on in a text that seemed to end early: what it
        // found there is no answer.
        if (!metered.flush() && failure.domain.empty()) failed(U_REGEX_STOPPED_BY_CALLER, &failure);
        if (failure.domain.empty()) return found;
        setError(error, std::move(failure));
        return std::nullopt;
    }
};

ZDMRegularExpression::ZDMRegularExpression(std::unique_ptr<Compiled> compiled)
    : compiled_(std::move(compiled)) {}

ZDMRegularExpression::~ZDMRegularExpression() = default;

std::unique_ptr<ZDMRegularExpression> ZDMRegularExpression::compile(std::u16string_view pattern,
                                                                    bool caseInsensitive, Error* error) {
    return Compiled::open(pattern, caseInsensitive, error);
}

std::unique_ptr<ZDMRegularExpression> ZDMRegularExpression::compile(std::string_view pattern,
                                                                    bool caseInsensitive, Error* error) {
    return Compiled::open(pattern, caseInsensitive, error);
}

uint64_t ZDMRegularExpression::unitsPerMove() const {
    return compiled_->unitsPerMove;
}

std::optional<ZDMRegularExpression::Match> ZDMRegularExpression::firstMatch(std::u16string_view text,
                                                                            Error* error) const {
    return compiled_->find(text, error);
}

std::optional<ZDMRegularExpression::Match> ZDMRegularExpression::firstMatch(std::u16string_view text,
                                                                            Error* error,
                                                                            const Meter& meter) const {
    return compiled_->find(text, error, meter);
}

std::optional<ZDMRegularExpression::Match> ZDMRegularExpression::firstMatch(std::string_view text,
                                                                            Error* error) const {
    return compiled_->find(text, error);
}

std::optional<ZDMRegularExpression::Match> ZDMFirstRegularExpressionMatch(std::u16string_view pattern,
                                                                          std::u16string_view text,
                                                                          Error* error) {
    const auto regex = ZDMRegularExpression::compile(pattern, false, error);
    return regex ? regex->firstMatch(text, error) : std::nullopt;
}
