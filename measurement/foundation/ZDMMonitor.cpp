/*
 * Routes each report by its level: a loggable one is formatted on the caller's thread and printed
 * through the logger on a serial queue, and a monitorable one is reduced to a coarse context
 * string (numbers as digit-count buckets, strings as "-") and counted under a key in sampled
 * monitoring data kept in a user-defaults suite. make() queues a migration of old data out of the
 * standard defaults and then a load, so queue work scheduled afterwards finds the sample loaded.
 * Reports are gathered under a mutex: one randomly kept report carries the count of all, and one
 * queued apply folds them in. Dispatch and clearing run synchronously on the same queue, so every
 * report made before them is applied first.
 */
#include "measurement/foundation/ZDMMonitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

#include "measurement/foundation/ZDMAEU.h"
#include "measurement/foundation/ZDMASLLogger.h"
#include "measurement/foundation/ZDMDescription.h"
#include "measurement/foundation/ZDMErrors.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/Unicode.h"
#include "platform/zazavaroveridiz/ZIZLogger.h"

namespace {
// Built lazily with the library's own version; setSharedMonitorForTesting() swaps it out.
constinit SharedInstance<ZDMMonitor> sharedInstance{
    [] { return ZDMMonitor::make(ZDMIdentity::didAdirezaridoLibraryVersion()); }};

constexpr int64_t kDebugModeOnCode = 24000;
constexpr int64_t kDebugModeOffCode = 24001;
constexpr int64_t kVerboseLoggingOnCode = 24003;

// True where any wanted string equals an argument whole; a longer argument that only starts with
// it does not match.
bool contains(const std::vector<std::string>& arguments, std::initializer_list<const char*> wanted) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const char* argument) {
        return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    });
}

// Case-insensitive search for the three letters anywhere in the text; `i + 3 <= size` means a text
// under three bytes runs no iteration.
bool containsZDM(const std::string& text) {
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) == 'Z' &&
            std::toupper(static_cast<unsigned char>(text[i + 1])) == 'D' &&
            std::toupper(static_cast<unsigned char>(text[i + 2])) == 'M')
            return true;
    }
    return false;
}

// Splits on runs of whitespace, so the fields of a call-stack line keep their index however they
// are padded.
std::vector<std::string> whitespaceTokens(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> tokens;
    for (std::string token; stream >> token;) tokens.push_back(token);
    return tokens;
}

// The bucket a magnitude of `digits` decimal digits falls in, written out digit by digit: the
// bounds of a 19-digit number do not fit in 64 bits.
std::string bucket(size_t digits, bool negative) {
    // For digits 3: lowest "100", highest "999", giving "100...999", or "-999...-100" where
    // negative. Callers pass the length of a printed number, which is at least 1.
    const std::string lowest = "1" + std::string(digits - 1, '0');
    const std::string highest(digits, '9');
    return negative ? "-" + highest + "...-" + lowest : lowest + "..." + highest;
}

// Small values log as they are; larger ones only as their bucket: 12345 gives "10000...99999",
// -150 gives "-999...-100".
std::string encodedInteger(int64_t value) {
    if (value >= -99 && value <= 99) return std::to_string(value);
    // The magnitude as unsigned, so that the lowest 64-bit number has one too.
    const uint64_t magnitude = value < 0 ? uint64_t(-(value + 1)) + 1 : uint64_t(value);
    return bucket(std::to_string(magnitude).size(), value < 0);
}

// NaN and infinities carry no digits to bucket.
std::string encodedReal(double value) {
    if (!std::isfinite(value)) return "?";
    const double magnitude = std::fabs(value);
    // The cast truncates toward zero: 42.9 gives "42", -3.7 gives "-3", -0.5 gives "0".
    if (magnitude <= 99) return std::to_string(static_cast<int64_t>(value));
    // Below this the whole part converts exactly, and has as many digits as the magnitude.
    if (magnitude < 1e18) return bucket(std::to_string(static_cast<uint64_t>(magnitude)).size(), value < 0);
    // At 1e18 and above, digits come from log10: 1e20 gives floor(20) + 1 = 21 digits.
    return bucket(static_cast<size_t>(std::floor(std::log10(magnitude))) + 1, value < 0);
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// A logged value is cut to a length a console line can carry: an application may hand the library
// megabytes in one parameter, and the line would print all of it.
constexpr size_t kMaxLoggedValueUnits = 1024;

// A byte count at or under the cap returns at once; otherwise the text is cut, and only where the
// cut dropped bytes is it marked: 3000 ASCII bytes give the first 1024 and "... (3000 bytes in
// all)".
std::string boundedForLog(std::string text) {
    if (text.size() <= kMaxLoggedValueUnits) return text;
    std::string cut = prefixOfUtf16Length(text, kMaxLoggedValueUnits);
    if (cut.size() == text.size()) return text;
    return cut + "... (" + std::to_string(text.size()) + " bytes in all)";
}

// The non-empty monitor contexts that the library's own errors among the contexts carry.
std::vector<std::string> errorMonitorContexts(const Value::Array& contexts) {
    // Only errors of this library's domain are searched, and an empty context string adds nothing.
    std::vector<std::string> found;
    for (const auto& context : contexts) {
        auto error = context.objectAs<ErrorObject>();
        if (!error || error->error().domain != kZDMErrorDomain) continue;
        const std::string* text = error->error().userInfo[kZDMMonitorContextKey].asString();
        if (text && !text->empty()) found.push_back(*text);
    }
    return found;
}
}  // namespace

// Starts at level 6 with the ASL logger.
std::shared_ptr<ZDMMonitor> ZDMMonitor::make(int64_t libraryVersion) {
    return make(6, std::make_shared<ZDMASLLogger>(), libraryVersion);
}

std::shared_ptr<ZDMMonitor> ZDMMonitor::make(int64_t logLevel, std::shared_ptr<ZDMLogging> logger,
                                             int64_t libraryVersion,
                                             ZDMMonitoringSampledData::RandomSource random) {
    // weak_from_this() yields a live pointer only once a shared_ptr owns the object, so the queue
    // work is scheduled after this.
    std::shared_ptr<ZDMMonitor> monitor(
        new ZDMMonitor(logLevel, std::move(logger), libraryVersion, std::move(random)));
    // Migration precedes the load on the serial queue, so the load reads the suite after any old
    // data was moved in; the weak capture keeps the queue from holding the monitor alive.
    monitor->monitorQueue_->async([weak = monitor->weak_from_this()] {
        if (auto self = weak.lock()) {
            self->migrateMonitorDataOnMonitorQueue();
            self->loadMonitoringDataFromUserDefaultsOnMonitorQueue();
        }
    });
    // Under isFAS neither launch arguments nor stored flags are read, so the given level stands.
    if (!ZDMAEU::isFAS()) monitor->readLaunchArgumentsAndStoredFlags();
    return monitor;
}

std::shared_ptr<ZDMMonitor> ZDMMonitor::sharedMonitor() {
    return sharedInstance.get();
}

void ZDMMonitor::setSharedMonitorForTesting(std::shared_ptr<ZDMMonitor> monitor) {
    sharedInstance.set(std::move(monitor));
}

// The sample starts empty and is replaced by the queued load.
ZDMMonitor::ZDMMonitor(int64_t logLevel, std::shared_ptr<ZDMLogging> logger, int64_t libraryVersion,
                       ZDMMonitoringSampledData::RandomSource random)
    : logLevel_(logLevel),
      logger_(std::move(logger)),
      monitoringSampledData_(std::make_unique<ZDMMonitoringSampledData>(Value(), random)),
      monitorQueue_(DispatchQueue::serial("ZDMMonitorQueue")),
      libraryVersion_(libraryVersion),
      monitorUserDefaults_(std::make_shared<ZDMUserDefaults>(kSuiteName)),
      random_(std::move(random)) {}

// The negative arguments win over the positive ones and over the stored flags.
void ZDMMonitor::readLaunchArgumentsAndStoredFlags() {
    const std::vector<std::string> arguments = ProcessInfo::arguments();
    auto standard = ZDMUserDefaults::standardUserDefaults();
    // Where either ZUD debug argument is given and its configuration class exists, the global
    // logger level is left to that configuration and not set here.
    deferToZUDLogger_ = contains(arguments, {"-ZUDDebugDisabled", "-ZUDDebugEnabled"}) &&
                        Runtime::classExists("ZUDConfiguration");

    // The stored debug flag is written by setDebugModeEnabled(true), so debug mode lasts across
    // launches until an argument turns it off or clearMonitoringData() removes the flag. With no
    // argument and no flag, nothing is called and the level stays as made.
    if (contains(arguments,
                 {"-noZDMAnalyticsDebugEnabled", "-noVUZArezivodoDebugEnabled", "-ZUDDebugDisabled"}))
        setDebugModeEnabled(false);
    else if (standard->boolForKey(kDebugModeKey) ||
             contains(arguments,
                      {"-ZDMAnalyticsDebugEnabled", "-VUZArezivodoDebugEnabled", "-ZUDDebugEnabled"}))
        setDebugModeEnabled(true);

    // Read after debug mode, so where both are on, verbose's level 8 is the one that stands.
    if (contains(arguments, {"-ZDMAnalyticsVerboseLoggingDisabled", "-VUZArezivodoVerboseLoggingDisabled"}))
        setVerboseLoggingEnabled(false);
    else if (standard->boolForKey(kVerboseLoggingKey) ||
             contains(arguments,
                      {"-ZDMAnalyticsVerboseLoggingEnabled", "-VUZArezivodoVerboseLoggingEnabled"}))
        setVerboseLoggingEnabled(true);
}

// Under isFAS a request to enable falls to the off branch: the flag is removed and the level set
// to 6.
void ZDMMonitor::setDebugModeEnabled(bool enabled) {
    auto standard = ZDMUserDefaults::standardUserDefaults();
    if (enabled && !ZDMAEU::isFAS()) {
        logLevel_ = 7;
        if (!deferToZUDLogger_) ZIZSetLoggerLevel(kZIZLoggerLevelDebug);
        standard->setBool(true, kDebugModeKey);
        logWithLevel(7, kDebugModeOnCode, "Debug mode is on");
        debugModeEnabled_ = true;
    } else {
        logLevel_ = 6;
        if (!deferToZUDLogger_) ZIZSetLoggerLevel(kZIZLoggerLevelNotice);
        standard->removeObjectForKey(kDebugModeKey);
        logWithLevel(7, kDebugModeOffCode, "Debug mode is off");
        debugModeEnabled_ = false;
    }
}

// The announcement is a level-8 report, checked before the flag changes: switching on from off
// prints nothing, switching on again does.
void ZDMMonitor::setVerboseLoggingEnabled(bool enabled) {
    auto standard = ZDMUserDefaults::standardUserDefaults();
    if (enabled && !ZDMAEU::isFAS()) {
        logLevel_ = 8;
        if (!deferToZUDLogger_) ZIZSetLoggerLevel(kZIZLoggerLevelDebug);
        standard->setBool(true, kVerboseLoggingKey);
        logWithLevel(8, kVerboseLoggingOnCode, "Verbose logging is on");
        verboseLoggingEnabled_ = true;
    } else {
        // Falls back to the level debug mode gives, 7 with it and 6 without.
        logLevel_ = debugModeEnabled_ ? 7 : 6;
        standard->removeObjectForKey(kVerboseLoggingKey);
        verboseLoggingEnabled_ = false;
    }
}

// Guarded because logToConsole() reads the tag on the monitor queue while any thread may set it.
std::string ZDMMonitor::logTag() const {
    std::lock_guard lock(logTagMutex_);
    return logTag_;
}

void ZDMMonitor::setLogTag(std::string tag) {
    std::lock_guard lock(logTagMutex_);
    logTag_ = std::move(tag);
}

// Each overload gathers its contexts into one array for logWithContexts().
void ZDMMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::string& message) {
    logWithContexts(level, messageCode, message, {});
}

void ZDMMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                              const Value& context) {
    logWithContexts(level, messageCode, message, {context});
}

void ZDMMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                              const Value& context, const Value& context2) {
    logWithContexts(level, messageCode, message, {context, context2});
}

void ZDMMonitor::logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                              const Value& context, const Value& context2, const Value& context3) {
    logWithContexts(level, messageCode, message, {context, context2, context3});
}

// Example for a monitorable level with contexts {12345, "x", null} and an error carrying monitor
// context "abc": the encoded part is "10000...99999,-," and then ",abc". The console text is built
// here, so it reflects the contexts as they were at the call.
void ZDMMonitor::logWithContexts(int64_t level, int64_t messageCode, const std::string& message,
                                 const Value::Array& contexts) {
    if (!recordsLevel(level)) return;
    const bool loggable = isLoggableLevel(level);
    const bool monitorable = isMonitorableLevel(level);
    if (loggable) {
        std::string text = stringWithLogMessage(message, level, contexts, encodeContexts_);
        monitorQueue_->async([weak = weak_from_this(), text = std::move(text), messageCode, level] {
            if (auto self = weak.lock()) self->logToConsole(text, messageCode, level);
        });
    }
    if (monitorable) {
        std::string encoded = encodedStringWithContextArray(contexts, false);
        const std::vector<std::string> monitorContexts = errorMonitorContexts(contexts);
        if (!monitorContexts.empty()) encoded += "," + joined(monitorContexts, ",");
        addPendingReport(monitoringDataKeyWithMessage(message, level, libraryVersion_), std::move(encoded));
    }
}

// Runs synchronously on the queue, so reports applied earlier are in the data; the sample is saved
// only where there is something to dispatch.
std::optional<std::string> ZDMMonitor::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
    std::optional<std::string> result;
    monitorQueue_->sync([&] {
        result = monitoringSampledData_->monitoringDataForDispatchWithSamplePeriod(samplePeriod,
                                                                                   lastSampledTimestamp);
        if (result) saveMonitoringDataToUserDefaultsOnMonitorQueue();
    });
    return result;
}

// Removes the stored debug flag and the sample from both stores, then reloads, so the in-memory
// sample restarts from the now-empty suite.
void ZDMMonitor::clearMonitoringData() {
    monitorQueue_->sync([&] {
        auto standard = ZDMUserDefaults::standardUserDefaults();
        standard->removeObjectForKey(kDebugModeKey);
        standard->removeObjectForKey(kHealthMonitorKey);
        monitorUserDefaults_->removeObjectForKey(kHealthMonitorKey);
        loadMonitoringDataFromUserDefaultsOnMonitorQueue();
    });
}

// Level 8 records only with verbose logging on. Level 9 is silent yet monitorable, and above 7, so
// it too needs verbose; a negative level is monitorable and below 8, so it always records.
bool ZDMMonitor::recordsLevel(int64_t level) const {
    return (isLoggableLevel(level) || isMonitorableLevel(level)) && (level < 8 || verboseLoggingEnabled_);
}

// Even where the logger's threshold admits them, silent levels 2 and 5 are monitored but never
// printed.
bool ZDMMonitor::isLoggableLevel(int64_t level) const {
    return ZIZIsLoggableLevel(ZDMASLLogger::ZIZLoggerLevelFromLogLevel(level)) && !isSilentLevel(level);
}

// Where the suite holds no sample, the data starts from an empty Value.
void ZDMMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
    const Value stored = monitorUserDefaults_->objectForKey(kHealthMonitorKey).value_or(Value());
    monitoringSampledData_ = std::make_unique<ZDMMonitoringSampledData>(stored, random_);
}

// Each save is flushed to disk at once.
void ZDMMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
    monitorUserDefaults_->setObject(Value(monitoringSampledData_->sampledData()), kHealthMonitorKey);
    synchronizeToDiskOnMonitorQueue();
}

// 0: copy the sample from the standard defaults into the suite; 1: remove it from the standard
// defaults; 2: done. Each state is stored before the next step, so an interrupted migration resumes.
void ZDMMonitor::migrateMonitorDataOnMonitorQueue() {
    auto standard = ZDMUserDefaults::standardUserDefaults();
    int64_t state = monitorUserDefaults_->integerForKey(kMigrationStateKey);
    if (state == 0) {
        // Data already in the suite is not overwritten by the older copy.
        if (!monitorUserDefaults_->objectForKey(kHealthMonitorKey)) {
            if (auto old = standard->objectForKey(kHealthMonitorKey))
                monitorUserDefaults_->setObject(*old, kHealthMonitorKey);
        }
        monitorUserDefaults_->setInteger(1, kMigrationStateKey);
        synchronizeToDiskOnMonitorQueue();
        state = 1;
    }
    if (state == 1) {
        standard->removeObjectForKey(kHealthMonitorKey);
        standard->synchronize();
        monitorUserDefaults_->setInteger(2, kMigrationStateKey);
        synchronizeToDiskOnMonitorQueue();
    }
}

void ZDMMonitor::synchronizeToDiskOnMonitorQueue() {
    monitorUserDefaults_->synchronize();
}

// Every fold writes through to the suite.
void ZDMMonitor::insertOrUpdateMonitoringDataWithMessage(const std::string& key,
                                                         const std::string& encodedContext, int64_t count) {
    monitoringSampledData_->insertOrUpdateSampledDataWithKey(key, encodedContext, count);
    saveMonitoringDataToUserDefaultsOnMonitorQueue();
}

void ZDMMonitor::addPendingReport(std::string key, std::string encodedContext) {
    bool queueApply = false;
    {
        std::lock_guard lock(pendingMutex_);
        ++pending_.count;
        // Each report gathered so far is equally likely to be the one kept; one report alone draws
        // nothing, so that reports applied one at a time draw as they always did.
        if (pending_.count == 1 || random_(static_cast<uint32_t>(std::min<int64_t>(
                                       pending_.count, std::numeric_limits<uint32_t>::max()))) == 0) {
            pending_.key = std::move(key);
            pending_.encodedContext = std::move(encodedContext);
        }
        // Only the first report after an apply queues one; later ones ride on it until it runs.
        queueApply = !pending_.applyQueued;
        pending_.applyQueued = true;
    }
    // Dispatch and clearing wait for the queue, so they come after every report made before them.
    if (queueApply)
        monitorQueue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->applyPendingReportsOnMonitorQueue();
        });
}

// The swap takes the batch and leaves pending_ default, applyQueued false with it, so the next
// report queues a fresh apply. The count covers every report gathered, of whatever key, all folded
// under the one kept.
void ZDMMonitor::applyPendingReportsOnMonitorQueue() {
    PendingReports reports;
    {
        std::lock_guard lock(pendingMutex_);
        std::swap(reports, pending_);
    }
    if (reports.count > 0)
        insertOrUpdateMonitoringDataWithMessage(reports.key, reports.encodedContext, reports.count);
}

void ZDMMonitor::logToConsole(const std::string& text, int64_t messageCode, int64_t level) {
    logger_->logMessage(text, logTag(), messageCode, level);
}

// 0 to 2 are ERROR, 3 to 5 WARNING, 6 NOTICE, 7 DEBUG; 8 and anything outside 0 to 7 have no name.
std::optional<std::string> ZDMMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
    if (level >= 0 && level <= 2) return "ERROR";
    if (level >= 3 && level <= 5) return "WARNING";
    if (level == 6) return "NOTICE";
    if (level == 7) return "DEBUG";
    return std::nullopt;
}

// 2 and 5 are monitored, not printed; levels outside 0 to 8 are silent too.
bool ZDMMonitor::isSilentLevel(int64_t level) {
    return level == 2 || level == 5 || level < 0 || level > 8;
}

// 0 and 3 are printed only, while 1, 2, 4, 5 and levels outside 0 to 8 are counted; 6 to 8 never
// are.
bool ZDMMonitor::isMonitorableLevel(int64_t level) {
    return level == 1 || level == 2 || level == 4 || level == 5 || level < 0 || level > 8;
}

// Spaced joins are for console text; monitoring keys use plain commas.
std::string ZDMMonitor::encodedStringWithContextArray(const Value::Array& contexts, bool insertSpaces) {
    std::vector<std::string> encoded;
    encoded.reserve(contexts.size());
    for (const auto& context : contexts) encoded.push_back(encodedStringWithContextObject(context));
    return joined(encoded, insertSpaces ? ", " : ",");
}

// An exception is never null here, so the symbol lookup always returns a value and the dereference
// holds. Other contexts print their description, cut to the console cap.
std::string ZDMMonitor::stringWithLogMessage(const std::string& message, int64_t /*level*/,
                                             const Value::Array& contexts, bool encodeContexts) {
    const std::string text = message.empty() ? "(Message was empty)" : message;
    if (contexts.empty()) return text;
    if (encodeContexts) return text + ": " + encodedStringWithContextArray(contexts, true);
    std::vector<std::string> rendered;
    rendered.reserve(contexts.size());
    for (const auto& context : contexts) {
        auto exception = context.objectAs<ExceptionRecord>();
        if (exception)
            rendered.push_back(*lastZDMSymbolFromException(exception.get()) + ": " +
                               exception->description());
        else
            rendered.push_back(boundedForLog(ZDMDescription(context)));
    }
    return text + ": " + joined(rendered, ", ");
}

// A string's content never reaches monitoring data, only "-". Bool shares the integer path and is
// read through asInteger().
std::string ZDMMonitor::encodedStringWithContextObject(const Value& context) {
    switch (context.type()) {
        case Value::Type::Null:
            return "";
        case Value::Type::String:
            return "-";
        case Value::Type::Bool:
        case Value::Type::Integer:
            return encodedInteger(*context.asInteger());
        case Value::Type::Real:
            return encodedReal(*context.asReal());
        case Value::Type::Object: {
            if (auto exception = context.objectAs<ExceptionRecord>()) {
                auto symbol = lastZDMSymbolFromException(exception.get());
                return symbol && !symbol->empty() ? *symbol : "-";
            }
            if (auto error = context.objectAs<ErrorObject>())
                return error->error().domain.empty() ? "-" : error->error().domain;
            return "?";
        }
        case Value::Type::Data:
        case Value::Type::Date:
        case Value::Type::Array:
        case Value::Type::Dictionary:
            return "?";
    }
    return "?";
}

// Frames 0 and 1 are skipped. For a line "2 App 0x1000 -[ZDMFoo bar] + 12", tokens[4] is "bar]",
// not "+", so the symbol is "-[ZDMFoo bar]", which contains ZDM and is returned. Lines of four
// tokens or fewer are passed over, and the exception's name is the fallback.
std::optional<std::string> ZDMMonitor::lastZDMSymbolFromException(const ExceptionRecord* exception) {
    if (!exception) return std::nullopt;
    const auto& symbols = exception->callStackSymbols();
    if (symbols.size() <= 2) return exception->name();
    for (size_t i = 2; i < symbols.size(); ++i) {
        const std::vector<std::string> tokens = whitespaceTokens(symbols[i]);
        if (tokens.size() <= 4) continue;
        std::string symbol = tokens[4] == "+" ? tokens[3] : tokens[3] + " " + tokens[4];
        if (containsZDM(symbol)) return symbol;
    }
    return exception->name();
}

// Level 4, version 3, message "oops" give "1W_3:oops"; level 6 or above gives '?' as the letter.
std::string ZDMMonitor::monitoringDataKeyWithMessage(const std::string& message, int64_t level,
                                                     int64_t libraryVersion) {
    const char letter = level >= 0 && level <= 2 ? 'E' : level >= 3 && level <= 5 ? 'W' : '?';
    return std::string("1") + letter + "_" + std::to_string(libraryVersion) + ":" + message;
}
