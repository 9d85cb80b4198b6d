#include "measurement/interpreter/ZDMPConversions.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPRuntimeValue.h"
#include "platform/foundation/UnicodeText.h"

namespace {

std::u16string widened(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// "1.5e-07" → "1.5e-7", "1e+21" stays: the exponent without leading zeros.
std::string withShortExponent(std::string text) {
    const size_t e = text.find('e');
    if (e == std::string::npos || e + 2 > text.size()) return text;
    size_t digits = e + 2;
    size_t firstNonZero = digits;
    while (firstNonZero + 1 < text.size() && text[firstNonZero] == '0') ++firstNonZero;
    text.erase(digits, firstNonZero - digits);
    return text;
}

// The length of the decimal number at the start of `text` (sign, digits with an optional fraction,
// optional exponent), 0 when there is none. Only ASCII is accepted, so no other numeral form slips
// through.
size_t scanDecimal(std::u16string_view text) {
    size_t i = 0;
    auto digitsFrom = [&](size_t at) {
        size_t end = at;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
        return end - at;
    };
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    const size_t whole = digitsFrom(i);
    i += whole;
    size_t fraction = 0;
    if (i < text.size() && text[i] == u'.') {
        fraction = digitsFrom(i + 1);
        i += 1 + fraction;
    }
    if (whole == 0 && fraction == 0) return 0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == u'+' || text[j] == u'-')) ++j;
        const size_t exponent = digitsFrom(j);
        if (exponent > 0) i = j + exponent;
    }
    return i;
}

// The exponent's value, held within ±1e9 however many digits it has: a text like 1e-99999999999999999999
// is out of any integer's range, yet its sign still decides between zero and infinity.
long saturatedExponent(std::string_view digits) {
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    constexpr long kLimit = 1000000000;
    long value = 0;
    for (const char digit : digits) value = std::min(kLimit, value * 10 + (digit - '0'));
    return negative ? -value : value;
}

// A decimal text from_chars refused as out of range: infinite when it has more integer digits than
// fraction zeros, else zero.
double outOfRange(const std::string& text) {
    const bool negative = text[0] == '-';
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    long magnitude = 0;
    bool seenNonZero = false;
    bool inFraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            inFraction = true;
        } else if (text[i] != '0' || seenNonZero) {
            if (!seenNonZero && inFraction) break;
            seenNonZero = true;
            if (!inFraction) ++magnitude;
        } else if (inFraction) {
            --magnitude;
        }
    }
    const size_t e = text.find_first_of("eE");
    if (e != std::string::npos) magnitude += saturatedExponent(std::string_view(text).substr(e + 1));
    const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

void appendCodePoint(UChar32 c, std::u16string& out) {
    if (U_IS_BMP(c)) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        out.push_back(static_cast<char16_t>(U16_LEAD(c)));
        out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
}

// Below U+00C0 no character decomposes and none combines with its neighbour, so such texts are
// their own canonical form and search by plain units.
bool isCanonicalByItself(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0xC0; });
}

const UNormalizer2* decomposition() {
    UErrorCode status = U_ZERO_ERROR;
    return unorm2_getNFDInstance(&status);
}

// The code points of one run of combining marks, by their combining class.
struct Mark {
    uint8_t combiningClass;
    UChar32 codePoint;
};

// Puts a run of marks in canonical order and appends it to `out`. The order is a stable sort by
// class, so a run of any length costs its length times its logarithm; ordering it by insertion, as
// the Unicode library's own normalizer does, costs its length squared (100,000 marks of alternating
// classes take seconds).
void appendInCanonicalOrder(std::vector<Mark>& marks, std::u16string& out) {
    uint64_t comparisons = 0;
    const auto byClass = [&comparisons](const Mark& a, const Mark& b) {
        ++comparisons;
        return a.combiningClass < b.combiningClass;
    };
    if (!std::is_sorted(marks.begin(), marks.end(), byClass))
        std::stable_sort(marks.begin(), marks.end(), byClass);
    for (const Mark& mark : marks) appendCodePoint(mark.codePoint, out);
    ZDMPNoteTextWork(0, comparisons);
    marks.clear();
}

// A text's canonical decomposition, made a part at a time: spans already decomposed are taken as
// they are, every other character's decomposition is looked up, and each run of combining marks is
// put in canonical order once it has ended.
class Decomposition {
  public:
    // A run of marks is held whole until it ends, then sorted and added to a part: what a mark takes
    // meanwhile, its place in the sort's buffer and its units included.
    static constexpr double kBytesPerMark = sizeof(Mark) * 3 / 2 + 2 * sizeof(char16_t);

    // With `room`, the storage of long runs is reserved in the run's budget as they grow, and the
    // decomposition ends early, with code 18 in `error`, once it does not fit; without, the caller
    // has reserved it.
    explicit Decomposition(std::u16string_view text, ZDMPRunBudget::Temporary* room = nullptr,
                           Error* error = nullptr)
        : text_(text), room_(room), error_(error) {}
    bool failed() const { return failed_; }
    // The next part of the decomposition, valid until the next call; empty at the end.
    std::u16string_view next() {
        part_.clear();
        const size_t from = at_;
        const uint64_t lookedUp = lookups_;
        // What a part holds is final: marks still to come are put after the last character in it
        // that starts with no mark.
        while (at_ < text_.size() && !failed_ && part_.size() < kPartUnits) {
            // Such a span ends before a character that starts with no mark, so nothing in it is
            // reordered with what follows; after a mark it could be.
            if (marks_.empty() && takeSpan()) continue;
            UChar32 c;
            U16_NEXT(text_.data(), at_, text_.size(), c);
            ++lookups_;
            if (addSyllable(c)) continue;
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length = unorm2_getDecomposition(nfd_, c, mapping_, kMappingCapacity, &status);
            if (length < 0 || U_FAILURE(status)) {
                add(c);
                continue;
            }
            for (int32_t i = 0; i < length;) {
                UChar32 part;
                U16_NEXT(mapping_, i, length, part);
                add(part);
            }
        }
        ZDMPNoteTextWork(at_ - from, 0, lookups_ - lookedUp);
        if (failed_) return {};
        if (at_ >= text_.size()) appendInCanonicalOrder(marks_, part_);
        return part_;
    }
    // Characters whose decomposition has been looked up one at a time so far: the work that spans
    // already decomposed are spared.
    uint64_t lookups() const { return lookups_; }

  private:
    // Longer than any decomposition the tables hold.
    static constexpr int32_t kMappingCapacity = 32;
    // Parts of about this many units spread the cost of a call over many characters.
    static constexpr size_t kPartUnits = 256;
    // What a run of marks may hold before its storage is reserved: far more than any language
    // stacks on one letter, and a few hundred bytes.
    static constexpr size_t kUnreservedMarks = 32;

    // Takes what is left of the span already decomposed that starts here, no more than a part's
    // room, so that a part holds a bounded piece of a long text.
    bool takeSpan() {
        if (at_ >= spanEnd_) {
            const std::u16string_view rest = text_.substr(at_);
            UErrorCode status = U_ZERO_ERROR;
            const int32_t span = unorm2_spanQuickCheckYes(nfd_, reinterpret_cast<const UChar*>(rest.data()),
                                                          static_cast<int32_t>(rest.size()), &status);
            if (U_FAILURE(status) || span <= 0) return false;
            spanEnd_ = at_ + static_cast<size_t>(span);
        }
        const size_t taken = std::min(spanEnd_ - at_, kPartUnits);
        part_.append(text_.substr(at_, taken));
        at_ += taken;
        return true;
    }
    // A Hangul syllable decomposes by arithmetic into two or three jamo, none of them a mark: spelled
    // out here, it costs a fraction of a table lookup, and syllables fill whole texts.
    bool addSyllable(UChar32 c) {
        constexpr UChar32 kFirst = 0xAC00, kCount = 11172, kFinals = 28, kVowelsAndFinals = 21 * kFinals;
        if (c < kFirst || c >= kFirst + kCount) return false;
        const UChar32 index = c - kFirst;
        appendInCanonicalOrder(marks_, part_);
        part_.push_back(static_cast<char16_t>(0x1100 + index / kVowelsAndFinals));
        part_.push_back(static_cast<char16_t>(0x1161 + index % kVowelsAndFinals / kFinals));
        if (index % kFinals != 0) part_.push_back(static_cast<char16_t>(0x11A7 + index % kFinals));
        return true;
    }
    void add(UChar32 c) {
        const auto combiningClass = static_cast<uint8_t>(unorm2_getCombiningClass(nfd_, c));
        if (combiningClass == 0) {
            appendInCanonicalOrder(marks_, part_);
            appendCodePoint(c, part_);
        } else if (holdsAnotherMark()) {
            marks_.push_back({combiningClass, c});
        }
    }
    bool holdsAnotherMark() {
        // Runs of a few marks are the rule, and need no reservation: a comparison or search of
        // accented text near the end of a run's budget answers as one of its decomposed twin does.
        if (!room_ || marks_.size() < std::max(reservedMarks_, kUnreservedMarks)) return true;
        reservedMarks_ = std::max<size_t>(2 * reservedMarks_, 1024);
        failed_ = !room_->resize(static_cast<double>(reservedMarks_) * kBytesPerMark, error_);
        return !failed_;
    }

    const UNormalizer2* nfd_ = decomposition();
    std::u16string_view text_;
    size_t at_ = 0;
    size_t spanEnd_ = 0;
    std::u16string part_;
    std::vector<Mark> marks_;
    UChar mapping_[kMappingCapacity];
    ZDMPRunBudget::Temporary* room_;
    Error* error_;
    size_t reservedMarks_ = 0;
    uint64_t lookups_ = 0;
    bool failed_ = false;
};

// Appends the canonical decomposition of `text` to `out`; false, with code 18 in `error`, when a
// run of marks in it does not fit `room`.
bool appendDecomposition(std::u16string_view text, std::u16string& out, ZDMPRunBudget::Temporary* room,
                         Error* error) {
    Decomposition decomposition(text, room, error);
    for (std::u16string_view part = decomposition.next(); !part.empty(); part = decomposition.next())
        out += part;
    return !decomposition.failed();
}

// Where the piece of `text` that starts at `start` ends: before the next character with a
// normalization boundary before it. Pieces cut there decompose independently of each other.
size_t pieceEnd(std::u16string_view text, size_t start) {
    const UNormalizer2* nfd = decomposition();
    size_t at = start;
    U16_FWD_1(text.data(), at, text.size());
    while (at < text.size()) {
        UChar32 c;
        size_t next = at;
        U16_NEXT(text.data(), next, text.size(), c);
        if (unorm2_hasBoundaryBefore(nfd, c)) break;
        at = next;
    }
    return at;
}

// A text cut into its characters with their combining marks (cut where a normalization boundary
// lies), each decomposed. Matches start and end only at these cuts, so a match never takes a base
// letter without its marks, and map back to the units of the original text.
class DecomposedText {
  public:
    // What building one takes, a unit of the text at a time: at most one cut and three decomposed
    // units, the decomposed text growing by doubling; and about a microsecond of work.
    static constexpr double kBytesPerUnit = sizeof(size_t) * 2 + 3 * 2 * sizeof(char16_t);
    static constexpr double kEvaluationsPerUnit = 1;

    // Charges the index of `text` to the run, or fails with code 18 when the run has no room for it.
    static bool charge(std::u16string_view text, ZDMPRunBudget::Temporary* index, Error* error) {
        const auto units = static_cast<double>(text.size());
        return ZDMPRunBudget::chargeWork(units * kEvaluationsPerUnit, error) &&
               index->reserve(units * kBytesPerUnit, error);
    }

    // Fails with code 18 in `error` when a run of marks does not fit the run's budget while it is
    // put in order.
    DecomposedText(std::u16string_view text, Error* error) {
        cuts_.reserve(text.size() + 1);
        // The cuts are found by walking the text once; its pieces are walked again as they decompose.
        ZDMPNoteTextWork(text.size());
        for (size_t start = 0; start < text.size() && !failed_;) {
            const size_t end = pieceEnd(text, start);
            cuts_.push_back({decomposed_.size(), start});
            failed_ = !appendDecomposition(text.substr(start, end - start), decomposed_, &marks_, error);
            start = end;
        }
        cuts_.push_back({decomposed_.size(), text.size()});
    }

    // Every occurrence in order (or in reverse), until `accept` takes one.
    template <class Accept>
    std::optional<ZDMPTextRange> find(std::u16string_view search, bool backwards, Error* error,
                                      Accept accept) {
        std::u16string pattern;
        if (failed_ || !appendDecomposition(search, pattern, &marks_, error) || pattern.empty())
            return std::nullopt;
        const size_t count = cuts_.size() - 1;
        for (size_t n = 0; n < count; ++n) {
            const size_t k = backwards ? count - 1 - n : n;
            const size_t begin = cuts_[k].decomposed;
            ZDMPNoteTextWork(pattern.size());
            if (decomposed_.compare(begin, pattern.size(), pattern) != 0) continue;
            const size_t end = begin + pattern.size();
            const auto cut = std::lower_bound(cuts_.begin() + static_cast<std::ptrdiff_t>(k), cuts_.end(),
                                              end, [](const Cut& c, size_t at) { return c.decomposed < at; });
            if (cut == cuts_.end() || cut->decomposed != end) continue;
            const ZDMPTextRange range{cuts_[k].source, cut->source - cuts_[k].source};
            if (accept(range)) return range;
        }
        return std::nullopt;
    }

  private:
    struct Cut {
        size_t decomposed;
        size_t source;
    };

    std::u16string decomposed_;
    std::vector<Cut> cuts_;
    ZDMPRunBudget::Temporary marks_;
    bool failed_ = false;
};

}  // namespace

std::optional<ZDMPTextRange> ZDMPFindText(std::u16string_view text, std::u16string_view search, size_t from,
                                          Error* error) {
    if (search.empty() || from > text.size()) return std::nullopt;
    if (isCanonicalByItself(text) && isCanonicalByItself(search)) {
        ZDMPNoteTextWork(text.size() - from);
        const size_t found = text.find(search, from);
        if (found == std::u16string_view::npos) return std::nullopt;
        return ZDMPTextRange{found, search.size()};
    }
    ZDMPRunBudget::Temporary index;
    if (!DecomposedText::charge(text, &index, error)) return std::nullopt;
    return DecomposedText(text, error).find(search, false, error, [from](const ZDMPTextRange& range) {
        return range.location >= from;
    });
}

std::optional<ZDMPTextRange> ZDMPFindLastText(std::u16string_view text, std::u16string_view search,
                                              size_t from, Error* error) {
    if (search.empty()) return std::nullopt;
    if (isCanonicalByItself(text) && isCanonicalByItself(search)) {
        ZDMPNoteTextWork(std::min(text.size(), from + search.size()));
        const size_t found = text.rfind(search, from);
        if (found == std::u16string_view::npos) return std::nullopt;
        return ZDMPTextRange{found, search.size()};
    }
    ZDMPRunBudget::Temporary index;
    if (!DecomposedText::charge(text, &index, error)) return std::nullopt;
    return DecomposedText(text, error).find(search, true, error, [from](const ZDMPTextRange& range) {
        return range.location <= from;
    });
}

std::u16string ZDMPNumberToText(double x) {
    if (std::isnan(x)) return u"NaN";
    if (std::isinf(x)) return x > 0 ? u"Infinity" : u"-Infinity";
    if (x == 0) return u"0";
    // Counters and indexes: whole numbers whose digits are exactly those of their integer, written
    // two at a time.
    if (std::fabs(x) < 1e15 && static_cast<double>(static_cast<int64_t>(x)) == x) {
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        char16_t digits[17];
        char16_t* start = std::end(digits);
        auto whole = static_cast<uint64_t>(std::fabs(x));
        for (; whole >= 10; whole /= 100) {
            const char* pair = kPairs + 2 * (whole % 100);
            *--start = static_cast<char16_t>(pair[1]);
            *--start = static_cast<char16_t>(pair[0]);
        }
        if (whole > 0) *--start = static_cast<char16_t>(u'0' + whole);
        if (x < 0) *--start = u'-';
        return std::u16string(start, std::end(digits));
    }
    char buffer[400];
    const double magnitude = std::fabs(x);
    const auto format =
        magnitude >= 1e21 || magnitude < 1e-6 ? std::chars_format::scientific : std::chars_format::fixed;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, format);
    std::string text(buffer, result.ptr);
    if (format == std::chars_format::scientific) return widened(withShortExponent(std::move(text)));
    if (magnitude >= 1e16) {
        // Fixed notation spells out every digit of the binary value (123456789012345683968); the
        // shortest digits that read back as the same number, padded with zeros, are what is wanted.
        const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
        const std::string scientific(buffer, shortest.ptr);
        const size_t e = scientific.find('e');
        std::string digits;
        for (char c : scientific.substr(0, e)) {
            if (c != '.') digits += c;
        }
        const int exponent = std::stoi(scientific.substr(e + 1));
        const size_t sign = x < 0 ? 1 : 0;
        if (exponent + 1 + sign >= digits.size())
            text = digits + std::string(exponent + 1 + sign - digits.size(), '0');
    }
    return widened(text);
}

double ZDMPTextToNumber(std::u16string_view text) {
    const std::u16string_view trimmed = ZDMPTrimWhiteSpace(text);
    if (trimmed.empty()) return 0;
    if (trimmed == u"NaN") return std::numeric_limits<double>::quiet_NaN();
    if (trimmed == u"Infinity") return std::numeric_limits<double>::infinity();
    if (trimmed == u"-Infinity") return -std::numeric_limits<double>::infinity();
    if (scanDecimal(trimmed) != trimmed.size()) return std::numeric_limits<double>::quiet_NaN();
    std::string ascii(trimmed.begin(), trimmed.end());
    const size_t start = ascii[0] == '+' ? 1 : 0;
    double value = 0;
    const auto result = std::from_chars(ascii.data() + start, ascii.data() + ascii.size(), value);
    if (result.ec == std::errc::result_out_of_range) return outOfRange(ascii);
    return value;
}

int32_t ZDMPToInt32(double x) {
    if (!std::isfinite(x)) return 0;
    double r = std::fmod(std::trunc(x), 4294967296.0);
    if (r > 2147483647.0) r -= 4294967296.0;
    if (r < -2147483648.0) r += 4294967296.0;
    return static_cast<int32_t>(r);
}

uint32_t ZDMPToUint32(double x) {
    return static_cast<uint32_t>(ZDMPToInt32(x));
}

double ZDMPIntegerPart(double x) {
    if (std::isnan(x)) return 0;
    if (std::isinf(x) || x == 0) return x;
    return std::trunc(x);
}

bool ZDMPIsArrayIndex(const ZDMPRuntimeValue& value, double* index) {
    if (value.kind() != ZDMPValueKind::number && value.kind() != ZDMPValueKind::string) return false;
    Error error;
    const double number = value.doubleValueOrError(&error);
    if (ZDMPFailed(error) || !std::isfinite(number) || number < 0 || std::trunc(number) != number)
        return false;
    if (index) *index = number + 0.0;
    return true;
}

bool ZDMPIsWhiteSpace(char16_t unit) {
    return u_isUWhiteSpace(unit);
}

std::u16string_view ZDMPTrimWhiteSpace(std::u16string_view text) {
    while (!text.empty() && ZDMPIsWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && ZDMPIsWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

namespace {

// Whether both texts, the same up to `at`, can be cut there: each ends there or has a
// normalization boundary before its character there, so that nothing after the cut decomposes or
// reorders with what is before it. Never inside a surrogate pair.
bool cutsAlike(std::u16string_view a, std::u16string_view b, size_t at) {
    if (at > 0 && U16_IS_LEAD(a[at - 1])) return false;
    const UNormalizer2* nfd = decomposition();
    const auto boundaryAt = [nfd, at](std::u16string_view text) {
        if (at >= text.size()) return true;
        size_t i = at;
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        return static_cast<bool>(unorm2_hasBoundaryBefore(nfd, c));
    };
    return boundaryAt(a) && boundaryAt(b);
}

// Where the canonical decompositions of two texts may first differ: at the last place both can be
// cut (cutsAlike) at or before their first differing unit. What comes before it is the same in
// both and decomposes alike, so it is compared as it stands, however long and however composed.
size_t decomposedFrom(std::u16string_view a, std::u16string_view b) {
    const size_t agreed =
        static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    size_t at = agreed;
    while (at > 0 && !cutsAlike(a, b, at)) --at;
    ZDMPNoteTextWork(agreed + (agreed - at));
    return at;
}

}  // namespace

int ZDMPCompareTexts(std::u16string_view a, std::u16string_view b, Error* error) {
    const auto sign = [](int order) { return order < 0 ? -1 : (order > 0 ? 1 : 0); };
    if (isCanonicalByItself(a) && isCanonicalByItself(b)) {
        ZDMPNoteTextWork(std::min(a.size(), b.size()));
        return sign(a.compare(b));
    }
    const size_t from = decomposedFrom(a, b);
    if (from == a.size() && from == b.size()) return 0;
    a.remove_prefix(from);
    b.remove_prefix(from);
    // Both decompositions are read in step, a part at a time, until they differ or one ends. The
    // characters looked up on the way are charged as they are.
    ZDMPRunBudget::Temporary rooms[2];
    Decomposition decompositions[] = {Decomposition(a, &rooms[0], error), Decomposition(b, &rooms[1], error)};
    std::u16string_view parts[2];
    double uncharged = 0;
    uint64_t lookups = 0;
    for (;;) {
        for (int i = 0; i < 2; ++i) {
            if (parts[i].empty()) parts[i] = decompositions[i].next();
        }
        if (decompositions[0].failed() || decompositions[1].failed()) return 0;
        const uint64_t looked = decompositions[0].lookups() + decompositions[1].lookups();
        uncharged += static_cast<double>(looked - lookups) / ZDMPRunBudget::kDecompositionsPerEvaluation;
        lookups = looked;
        if (uncharged >= 1) {
            if (!ZDMPRunBudget::chargeWork(std::floor(uncharged), error)) return 0;
            uncharged -= std::floor(uncharged);
        }
        if (parts[0].empty() || parts[1].empty())
            return sign(int(!parts[0].empty()) - int(!parts[1].empty()));
        const size_t n = std::min(parts[0].size(), parts[1].size());
        ZDMPNoteTextWork(n);
        const int order = parts[0].substr(0, n).compare(parts[1].substr(0, n));
        if (order != 0) return sign(order);
        parts[0].remove_prefix(n);
        parts[1].remove_prefix(n);
    }
}

// Names and parameters are mostly ASCII, which both encodings write unit for unit.
template <class Out, class In>
bool copyAscii(In text, Out& out) {
    for (const auto unit : text)
        if (static_cast<uint32_t>(unit) >= 0x80) return false;
    // Sized first: assigning from the other unit type would build a temporary string on the way.
    out.resize(text.size());
    std::copy(text.begin(), text.end(), out.begin());
    return true;
}

std::u16string ZDMPUtf16(std::string_view utf8) {
    std::u16string out;
    return copyAscii(utf8, out) ? out : utf16String(utf8);
}

std::string ZDMPUtf8(std::u16string_view utf16) {
    std::string out;
    return copyAscii(utf16, out) ? out : utf8String(utf16);
}

int64_t ZDMPInt64Part(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; every double below it in magnitude converts without overflow.
    constexpr double kLimit = 9223372036854775808.0;
    if (x >= kLimit) return std::numeric_limits<int64_t>::max();
    if (x < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}
