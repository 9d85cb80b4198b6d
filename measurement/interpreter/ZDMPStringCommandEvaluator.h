#pragma once
// The 17 methods of string values, reached through applyWithName of a string. Lengths, indexes and
// positions count UTF-16 units; no method changes the text it is applied to.
#include <memory>
#include <string>

#include "measurement/interpreter/ZDMPMethodTable.h"
#include "measurement/interpreter/ZDMPRuntimeValue.h"

class ZDMPStringCommandEvaluator {
  public:
    using Handler = ZDMPValueRef (*)(std::u16string_view text, ZDMPValues values, const ZDMPScopeRef& scope,
                                     Error* error);
    static std::shared_ptr<ZDMPStringCommandEvaluator> sharedInstance();
    ZDMPStringCommandEvaluator();

    // Method `name` of `string`: an unknown name fails with code 17 before any argument is
    // evaluated; otherwise the arguments are evaluated in order and handed to the method.
    ZDMPValueRef evaluateCommand(const std::u16string& name, std::u16string_view string, ZDMPValues arguments,
                                 const ZDMPScopeRef& scope, Error* error) const;

  private:
    ZDMPMethodTable<Handler> handlers_;
};
