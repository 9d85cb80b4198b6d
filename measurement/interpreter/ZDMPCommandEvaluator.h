#pragma once
// The base of every command family, and the function evaluator that takes every code no family
// claims (a call of a named function).
#include <map>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPRuntimeValue.h"

class ZDMPCommandEvaluator {
  public:
    virtual ~ZDMPCommandEvaluator() = default;
    // The base answers undefined.
    virtual ZDMPValueRef evaluateCommand(const std::u16string& command, ZDMPValues arguments,
                                         const ZDMPScopeRef& scope, Error* error);
    virtual std::vector<std::u16string> allSupportedCommands() const { return {}; }
};

// A family whose commands are plain handler functions looked up by code. The family decides what
// the handler receives: the arguments as written, or their values (evaluated in order, the first
// failure ending the command), optionally after requiring exactly two of them. A handler always
// gets a fresh, non-null error out-parameter and yields undefined whenever it sets it.
class ZDMPHandlerTableEvaluator : public ZDMPCommandEvaluator {
  public:
    using Handler = ZDMPValueRef (*)(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error);
    // What the handler answers for exactly two numbers, which cannot fail: a shorter way for the
    // arithmetic and comparisons that make up most of a loop.
    using NumberHandler = ZDMPValueRef (*)(double a, double b);
    enum class Arguments { unevaluated, evaluated, evaluatedPair };
    struct Entry {
        Handler handler;
        Arguments arguments;
        NumberHandler numbers = nullptr;
    };

    ZDMPValueRef evaluateCommand(const std::u16string& command, ZDMPValues arguments,
                                 const ZDMPScopeRef& scope, Error* error) final;
    std::vector<std::u16string> allSupportedCommands() const final;
    // The entry of `command`, nullptr when the family has none; it lives as long as the family.
    const Entry* entryFor(const std::u16string& command) const;
    // Runs one command: what evaluateCommand does once the entry is found. `error` must be fresh.
    static ZDMPValueRef run(const Entry& entry, ZDMPValues arguments, const ZDMPScopeRef& scope,
                            Error* error);

  protected:
    ZDMPHandlerTableEvaluator(Arguments arguments, const std::map<std::u16string, Handler>& handlers);
    // Gives commands already in the table their way for two numbers.
    void addNumberHandlers(const std::map<std::u16string, NumberHandler>& handlers);

  private:
    std::map<std::u16string, Entry> handlers_;
};

// Looks the code up as a variable: a function value is called with the unevaluated arguments;
// anything else, an unknown name included, yields undefined without a failure.
class ZDMPFunctionEvaluator final : public ZDMPCommandEvaluator {
  public:
    ZDMPValueRef evaluateCommand(const std::u16string& command, ZDMPValues arguments,
                                 const ZDMPScopeRef& scope, Error* error) override;
};

// What a statement's code resolves to: its family, and the handler when the family has a table.
struct ZDMPCommand {
    ZDMPCommandEvaluator* evaluator;
    const ZDMPHandlerTableEvaluator::Entry* entry;
};
