/*
 * Interprets DWARF call frame instructions into a table of register rules and a CFA rule, then
 * applies that table to one thread state to produce the caller's. Rules live in a fixed pool of
 * entries chained into per-level hash buckets, with a free list threaded through the same next
 * links, so nothing is allocated. Each remember-state level has its own buckets, count and CFA
 * rule, and only the current level_ is read or written. eval_program fills the current level from
 * an instruction program up to pc; apply_state then computes the CFA, makes it the new SP and
 * restores each register from its rule, reading saved slots through a block reader.
 */
#include "crash_reporter/async/dzcrash_async_dwarf_cfa_state.h"

#include "crash_reporter/async/dzcrash_async_dwarf_expression.h"
#include "crash_reporter/async/dzcrash_block_reader.h"

namespace dzcrash::async {

// Threads every pool entry onto the free list in index order, entry i pointing to i + 1 and the
// last to kNone, and empties each level's buckets, rule count and CFA rule.
template <typename T, typename S>
dwarf_cfa_state<T, S>::dwarf_cfa_state() noexcept {
    for (uint8_t index = 0; index < kPoolSize; ++index) {
        pool_[index].next = index + 1 < kPoolSize ? index + 1 : kNone;
    }
    free_list_ = 0;
    for (uint8_t level = 0; level < kLevels; ++level) {
        for (uint8_t bucket = 0; bucket < kBuckets; ++bucket) table_[level][bucket] = kNone;
        count_[level] = 0;
        cfa_[level] = {};
    }
}

// Looks regnum up in its bucket, regnum % kBuckets, of the current level and overwrites the rule
// in place when present, so a register holds at most one rule per level. Otherwise it takes the
// free list's head and links it at the chain's end, where link was left pointing. Answers false
// only when the pool is exhausted, leaving the state unchanged.
template <typename T, typename S>
bool dwarf_cfa_state<T, S>::set_register(uint32_t regnum, dzcrash_dwarf_cfa_reg_rule_t rule,
                                         T value) noexcept {
    uint8_t* link = &table_[level_][regnum % kBuckets];
    while (*link != kNone) {
        entry& existing = pool_[*link];
        if (existing.regnum == regnum) {
            existing.rule = rule;
            existing.value = value;
            return true;
        }
        link = &existing.next;
    }
    if (free_list_ == kNone) return false;
    const uint8_t index = free_list_;
    free_list_ = pool_[index].next;
    pool_[index] = {value, regnum, rule, kNone};
    *link = index;
    ++count_[level_];
    return true;
}

// Answers false, leaving rule and value untouched, when the current level holds no rule for
// regnum.
template <typename T, typename S>
bool dwarf_cfa_state<T, S>::get_register_rule(uint32_t regnum, dzcrash_dwarf_cfa_reg_rule_t* rule,
                                              T* value) const noexcept {
    for (uint8_t index = table_[level_][regnum % kBuckets]; index != kNone; index = pool_[index].next) {
        if (pool_[index].regnum == regnum) {
            *rule = pool_[index].rule;
            *value = pool_[index].value;
            return true;
        }
    }
    return false;
}

// Unlinks regnum's entry from its chain and pushes it onto the free list; a register with no rule
// is left as is.
template <typename T, typename S>
void dwarf_cfa_state<T, S>::remove_register(uint32_t regnum) noexcept {
    uint8_t* link = &table_[level_][regnum % kBuckets];
    while (*link != kNone) {
        const uint8_t index = *link;
        if (pool_[index].regnum == regnum) {
            *link = pool_[index].next;
            pool_[index].next = free_list_;
            free_list_ = index;
            --count_[level_];
            return;
        }
        link = &pool_[index].next;
    }
}

template <typename T, typename S>
uint8_t dwarf_cfa_state<T, S>::get_register_count() const noexcept {
    return count_[level_];
}

template <typename T, typename S>
void dwarf_cfa_state<T, S>::set_cfa_register(uint32_t regnum, T offset) noexcept {
    cfa_[level_] = {dwarf_cfa_rule<T, S>::REGISTER, regnum, offset, 0, 0};
}

template <typename T, typename S>
void dwarf_cfa_state<T, S>::set_cfa_register_signed(uint32_t regnum, S offset) noexcept {
    cfa_[level_] = {dwarf_cfa_rule<T, S>::REGISTER_SIGNED, regnum, static_cast<T>(offset), 0, 0};
}

template <typename T, typename S>
void dwarf_cfa_state<T, S>::set_cfa_expression(T address, T length) noexcept {
    cfa_[level_] = {dwarf_cfa_rule<T, S>::EXPRESSION, 0, 0, address, length};
}

template <typename T, typename S>
dwarf_cfa_rule<T, S> dwarf_cfa_state<T, S>::get_cfa_rule() const noexcept {
    return cfa_[level_];
}

template <typename T, typename S>
void dwarf_cfa_state<T, S>::release_level() noexcept {
    for (uint8_t bucket = 0; bucket < kBuckets; ++bucket) {
        uint8_t index = table_[level_][bucket];
        while (index != kNone) {
            const uint8_t next = pool_[index].next;
            pool_[index].next = free_list_;
            free_list_ = index;
            index = next;
        }
        table_[level_][bucket] = kNone;
    }
    count_[level_] = 0;
    cfa_[level_] = {};
}

template <typename T, typename S>
bool dwarf_cfa_state<T, S>::push_state() noexcept {
    if (level_ + 1 >= kLevels) return false;
    const uint8_t from = level_;
    ++level_;
    cfa_[level_] = cfa_[from];
    for (uint8_t bucket = 0; bucket < kBuckets; ++bucket) {
        for (uint8_t index = table_[from][bucket]; index != kNone; index = pool_[index].next) {
            if (!set_register(pool_[index].regnum, pool_[index].rule, pool_[index].value)) {
                release_level();
                --level_;
                return false;
            }
        }
    }
    return true;
}

template <typename T, typename S>
bool dwarf_cfa_state<T, S>::pop_state() noexcept {
    // With nothing remembered this answers false, which eval_program reports as EINVAL.
    if (level_ == 0) return false;
    // The level's rules go back to the pool, or a few remember/restore pairs would exhaust it.
    release_level();
    --level_;
    return true;
}

template <typename T, typename S>
bool dwarf_cfa_state<T, S>::iterator::next(uint32_t* regnum, dzcrash_dwarf_cfa_reg_rule_t* rule,
                                           T* value) noexcept {
    if (started_ && entry_ != kNone) entry_ = state_->pool_[entry_].next;
    started_ = true;
    while (entry_ == kNone) {
        if (bucket_ >= kBuckets) return false;
        entry_ = state_->table_[state_->level_][bucket_++];
    }
    const entry& found = state_->pool_[entry_];
    *regnum = found.regnum;
    *rule = found.rule;
    *value = found.value;
    return true;
}

namespace {

// Evaluates its argument once and returns it from the enclosing function unless it is
// DZCRASH_ESUCCESS.
#define DZCRASH_TRY(expression)                        \
    do {                                               \
        const dzcrash_error_t tried_ = (expression);   \
        if (tried_ != DZCRASH_ESUCCESS) return tried_; \
    } while (0)

// Reads the operands of one instruction; each must lie inside the instruction range.
struct OperandReader {
    const dzcrash_async_mobject_t* mobj;
    const dzcrash_async_byteorder_t* byteorder;
    dzcrash_vm_address_t position;
    dzcrash_vm_address_t end;

    // position never passes end, since every advance first checks fits, so end - position cannot
    // wrap.
    bool fits(dzcrash_vm_size_t size) const noexcept { return size <= end - position; }
    // A 1-, 2- or 4-byte operand widened to 64 bits; any size other than 1 or 2 reads 4 bytes. A
    // failed read is reported as EINVAL and leaves position where it was.
    dzcrash_error_t fixed(dzcrash_vm_size_t size, uint64_t* value) noexcept {
        if (!fits(size)) return DZCRASH_EINVAL;
        dzcrash_error_t error;
        if (size == 1) {
            uint8_t byte = 0;
            error = dzcrash_async_mobject_read_uint8(mobj, position, 0, &byte);
            *value = byte;
        } else if (size == 2) {
            uint16_t half = 0;
            error = dzcrash_async_mobject_read_uint16(mobj, byteorder, position, 0, &half);
            *value = half;
        } else {
            uint32_t word = 0;
            error = dzcrash_async_mobject_read_uint32(mobj, byteorder, position, 0, &word);
            *value = word;
        }
        if (error != DZCRASH_ESUCCESS) return DZCRASH_EINVAL;
        position += size;
        return DZCRASH_ESUCCESS;
    }
    // The LEB128 is decoded first and its length checked against the range afterwards, so an
    // encoding that runs past end is rejected although its bytes were read.
    dzcrash_error_t uleb(uint64_t* value) noexcept {
        dzcrash_vm_size_t size;
        DZCRASH_TRY(read_uleb128(mobj, position, 0, value, &size));
        if (!fits(size)) return DZCRASH_EINVAL;
        position += size;
        return DZCRASH_ESUCCESS;
    }
    dzcrash_error_t sleb(int64_t* value) noexcept {
        dzcrash_vm_size_t size;
        DZCRASH_TRY(read_sleb128(mobj, position, 0, value, &size));
        if (!fits(size)) return DZCRASH_EINVAL;
        position += size;
        return DZCRASH_ESUCCESS;
    }
    // Register numbers wider than 32 bits are reported as unsupported rather than truncated.
    dzcrash_error_t regnum(uint32_t* value) noexcept {
        uint64_t wide;
        DZCRASH_TRY(uleb(&wide));
        if (wide > UINT32_MAX) return DZCRASH_ENOTSUP;
        *value = static_cast<uint32_t>(wide);
        return DZCRASH_ESUCCESS;
    }
    // A ULEB128 length and the block it counts, which must end inside the range.
    dzcrash_error_t block(dzcrash_vm_size_t* length) noexcept {
        uint64_t size;
        DZCRASH_TRY(uleb(&size));
        if (!fits(size)) return DZCRASH_EINVAL;
        position += size;
        *length = size;
        return DZCRASH_ESUCCESS;
    }
};

}  // namespace

template <typename T, typename S>
dzcrash_error_t dwarf_cfa_state<T, S>::eval_program(
    const dzcrash_async_mobject_t* mobj, T pc, T initial_location, const dzcrash_async_dwarf_cie_info_t* cie,
    const gnu_ehptr_reader<T>* reader, const dzcrash_async_byteorder_t* byteorder,
    dzcrash_vm_address_t address, dzcrash_vm_off_t offset, dzcrash_vm_size_t length) noexcept {
    // The restore instructions go back to the rules in force when the program began.
    dwarf_cfa_state initial;
    {
        iterator rules(this);
        uint32_t regnum;
        dzcrash_dwarf_cfa_reg_rule_t rule;
        T value;
        while (rules.next(&regnum, &rule, &value)) {
            if (!initial.set_register(regnum, rule, value)) return DZCRASH_EINTERNAL;
        }
    }

    // A length with its top bit set is rejected as negative, start + length must not wrap, and the
    // memory object must map the whole range before any byte is read.
    if (static_cast<dzcrash_vm_off_t>(length) < 0) return DZCRASH_EINVAL;
    dzcrash_vm_address_t start;
    if (!dzcrash_add_checked(address, offset, &start) || start + length < start ||
        (length != 0 && !dzcrash_async_mobject_remap_address(mobj, start, 0, length))) {
        return DZCRASH_EINVAL;
    }
    // A pc below the first location the program describes leaves the rules as they were and is no
    // error.
    if (pc != 0 && pc < initial_location) return DZCRASH_ESUCCESS;

    // The CIE's factors scale operands: with a data alignment of -8, DW_CFA_offset with operand 2
    // records offset -16 from the CFA.
    const S data_alignment = static_cast<S>(cie->data_alignment_factor);
    const T code_alignment = static_cast<T>(cie->code_alignment_factor);
    OperandReader operands{mobj, byteorder, start, start + length};
    T location = initial_location;
    while (operands.position < operands.end) {
        uint64_t opcode;
        DZCRASH_TRY(operands.fixed(1, &opcode));
        // For the three primary opcodes the low six bits are the operand, a register or an advance
        // delta; for the others they are part of the opcode.
        uint32_t regnum = static_cast<uint32_t>(opcode & 0x3f);
        uint64_t unsigned_operand = 0;
        int64_t signed_operand = 0;
        bool stored = true;
        switch (opcode & 0xc0) {
            case 0x40:  // DW_CFA_advance_loc
                // With a code alignment of 4, opcode 0x42 advances the location by 2 * 4 = 8.
                location += static_cast<T>((opcode & 0x3f) * code_alignment);
                break;
            case 0x80:  // DW_CFA_offset
                DZCRASH_TRY(operands.uleb(&unsigned_operand));
                stored = set_register(regnum, DZCRASH_DWARF_CFA_REG_RULE_OFFSET,
                                      static_cast<T>(static_cast<S>(unsigned_operand) * data_alignment));
                break;
            case 0xc0: {  // DW_CFA_restore
                // A register the initial rules never named goes back to having no rule at all.
                dzcrash_dwarf_cfa_reg_rule_t rule;
                T value;
                if (initial.get_register_rule(regnum, &rule, &value)) {
                    stored = set_register(regnum, rule, value);
                } else {
                    remove_register(regnum);
                }
                break;
            }
            default:
                switch (opcode) {
                    case 0x00:  // DW_CFA_nop
                        break;
                    case 0x01: {  // DW_CFA_set_loc
                        // The new location is read with the CIE's pointer encoding, absolute when
                        // it has none; segmented addresses are unsupported.
                        if (cie->segment_size != 0) return DZCRASH_ENOTSUP;
                        const uint8_t encoding = cie->eh_augmentation.pointer_encoding_present
                                                     ? cie->eh_augmentation.pointer_encoding
                                                     : uint8_t{DW_EH_PE_absptr};
                        T value;
                        dzcrash_vm_size_t size;
                        DZCRASH_TRY(reader->read(mobj, operands.position, 0, encoding, &value, &size));
                        if (!operands.fits(size)) return DZCRASH_EINVAL;
                        operands.position += size;
                        location = value;
                        break;
                    }
                    case 0x02:  // DW_CFA_advance_loc1, 2 and 4
                    case 0x03:
                    case 0x04:
                        // The operand is 1, 2 or 4 bytes wide for the three opcodes, scaled by the
                        // code alignment like the short form.
                        DZCRASH_TRY(operands.fixed(opcode == 0x02   ? 1
                                                   : opcode == 0x03 ? 2
                                                                    : 4,
                                                   &unsigned_operand));
                        location += static_cast<T>(unsigned_operand * code_alignment);
                        break;
                    case 0x05:  // DW_CFA_offset_extended
                        DZCRASH_TRY(operands.regnum(&regnum));
                        DZCRASH_TRY(operands.uleb(&unsigned_operand));
                        stored =
                            set_register(regnum, DZCRASH_DWARF_CFA_REG_RULE_OFFSET,
                                         static_cast<T>(static_cast<S>(unsigned_operand) * data_alignment));
                        break;
                    case 0x06: {  // DW_CFA_restore_extended
                        DZCRASH_TRY(operands.regnum(&regnum));
                        dzcrash_dwarf_cfa_reg_rule_t rule;
                        T value;
                        if (initial.get_register_rule(regnum, &rule, &value)) {
                            stored = set_register(regnum, rule, value);
                        } else {
                            remove_register(regnum);
                        }
                        break;
                    }
                    case 0x07:  // DW_CFA_undefined
                        DZCRASH_TRY(operands.regnum(&regnum));
                        // The register is left without a rule, so apply_state keeps whatever the
                        // copied thread state holds for it.
                        remove_register(regnum);
                        break;
                    case 0x08:  // DW_CFA_same_value
                        DZCRASH_TRY(operands.regnum(&regnum));
                        stored = set_register(regnum, DZCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0);
                        break;
                    case 0x09: {  // DW_CFA_register
                        uint32_t other;
                        DZCRASH_TRY(operands.regnum(&regnum));
                        DZCRASH_TRY(operands.regnum(&other));
                        // The value holds the other register's DWARF number; apply_state maps it
                        // when the frame is unwound.
                        stored = set_register(regnum, DZCRASH_DWARF_CFA_REG_RULE_REGISTER, other);
                        break;
                    }
                    case 0x0a:  // DW_CFA_remember_state
                        // Fails when no level or pool room is left to save the current rules into.
                        if (!push_state()) return DZCRASH_EINTERNAL;
                        break;
                    case 0x0b:  // DW_CFA_restore_state
                        if (!pop_state()) return DZCRASH_EINVAL;
                        break;
                    case 0x0c:  // DW_CFA_def_cfa
                        DZCRASH_TRY(operands.regnum(&regnum));
                        DZCRASH_TRY(operands.uleb(&unsigned_operand));
                        set_cfa_register(regnum, static_cast<T>(unsigned_operand));
                        break;
                    case 0x0d: {  // DW_CFA_def_cfa_register
                        DZCRASH_TRY(operands.regnum(&regnum));
                        // Only the register changes while type and offset stay, so the CFA must
                        // already be register based.
                        dwarf_cfa_rule<T, S>& cfa = cfa_[level_];
                        if (cfa.type != dwarf_cfa_rule<T, S>::REGISTER &&
                            cfa.type != dwarf_cfa_rule<T, S>::REGISTER_SIGNED) {
                            return DZCRASH_EINVAL;
                        }
                        cfa.reg = regnum;
                        break;
                    }
                    case 0x0e:    // DW_CFA_def_cfa_offset
                    case 0x13: {  // DW_CFA_def_cfa_offset_sf
                        // The operand is consumed before the type check. The unfactored form keeps
                        // an unsigned REGISTER rule; the _sf form scales by the data alignment and
                        // makes the rule REGISTER_SIGNED.
                        const dwarf_cfa_rule<T, S> cfa = cfa_[level_];
                        if (opcode == 0x0e) {
                            DZCRASH_TRY(operands.uleb(&unsigned_operand));
                        } else {
                            DZCRASH_TRY(operands.sleb(&signed_operand));
                        }
                        if (cfa.type != dwarf_cfa_rule<T, S>::REGISTER &&
                            cfa.type != dwarf_cfa_rule<T, S>::REGISTER_SIGNED) {
                            return DZCRASH_EINVAL;
                        }
                        if (opcode == 0x0e) {
                            set_cfa_register(cfa.reg, static_cast<T>(unsigned_operand));
                        } else {
                            set_cfa_register_signed(cfa.reg, static_cast<S>(signed_operand) * data_alignment);
                        }
                        break;
                    }
                    case 0x0f: {  // DW_CFA_def_cfa_expression
                        dzcrash_vm_size_t size;
                        DZCRASH_TRY(operands.block(&size));
                        // block() leaves position after the expression bytes, so position - size
                        // is where they start, past the length prefix.
                        set_cfa_expression(static_cast<T>(operands.position - size), static_cast<T>(size));
                        break;
                    }
                    case 0x10:    // DW_CFA_expression
                    case 0x16: {  // DW_CFA_val_expression
                        DZCRASH_TRY(operands.regnum(&regnum));
                        // Unlike the CFA expression, a register rule keeps the address of the
                        // ULEB128 length itself, since an entry holds one value; apply_state
                        // decodes the length again from there.
                        const dzcrash_vm_address_t block = operands.position;
                        dzcrash_vm_size_t size;
                        DZCRASH_TRY(operands.block(&size));
                        stored = set_register(regnum,
                                              opcode == 0x10 ? DZCRASH_DWARF_CFA_REG_RULE_EXPRESSION
                                                             : DZCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION,
                                              static_cast<T>(block));
                        break;
                    }
                    case 0x11:  // DW_CFA_offset_extended_sf
                        DZCRASH_TRY(operands.regnum(&regnum));
                        DZCRASH_TRY(operands.sleb(&signed_operand));
                        stored =
                            set_register(regnum, DZCRASH_DWARF_CFA_REG_RULE_OFFSET,
                                         static_cast<T>(static_cast<S>(signed_operand) * data_alignment));
                        break;
                    case 0x12:  // DW_CFA_def_cfa_sf
                        DZCRASH_TRY(operands.regnum(&regnum));
                        DZCRASH_TRY(operands.sleb(&signed_operand));
                        // Example: operand 2 with a data alignment of -8 gives a signed offset of
                        // -16 from the register.
                        set_cfa_register_signed(regnum, static_cast<S>(signed_operand) * data_alignment);
                        break;
                    case 0x14:  // DW_CFA_val_offset
                        DZCRASH_TRY(operands.regnum(&regnum));
                        DZCRASH_TRY(operands.uleb(&unsigned_operand));
                        stored =
                            set_register(regnum, DZCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET,
                                         static_cast<T>(static_cast<S>(unsigned_operand) * data_alignment));
                        // A VAL_OFFSET rule makes CFA + offset the register's value itself, where
                        // OFFSET reads the word stored there.
                        break;
                    case 0x15:  // DW_CFA_val_offset_sf
                        DZCRASH_TRY(operands.regnum(&regnum));
                        DZCRASH_TRY(operands.sleb(&signed_operand));
                        stored =
                            set_register(regnum, DZCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET,
                                         static_cast<T>(static_cast<S>(signed_operand) * data_alignment));
                        break;
                    default:  // vendor and later opcodes, DW_CFA_GNU_args_size among them
                        // An unhandled opcode ends evaluation with ENOTSUP, since the length of
                        // its operands, and so the position of the next instruction, is not known
                        // here.
                        return DZCRASH_ENOTSUP;
                }
        }
        // A set_register failure means the rule pool is exhausted.
        if (!stored) return DZCRASH_EINTERNAL;
        // The check follows each instruction, so rules stated for the row holding pc still apply:
        // with initial location 0x1000, code alignment 1 and pc 0x1004, an advance of 4 reaches
        // 0x1004 and goes on, a further advance of 2 reaches 0x1006 and stops before the rules
        // after it.
        if (pc != 0 && location > pc) break;
    }
    return DZCRASH_ESUCCESS;
}

namespace {

// Evaluates the expression block at `block` (`length` bytes) of the task.
template <typename T, typename S>
dzcrash_error_t evaluateBlock(task_t task, const dzcrash_async_thread_state* state,
                              const dzcrash_async_byteorder_t* byteorder, dzcrash_vm_address_t block,
                              dzcrash_vm_size_t length, const T* stack, size_t count, T* result) noexcept {
    // Maps the block as a memory object of its own and evaluates it with stack as the initial
    // stack; the mapping is freed whether evaluation succeeds or not, and an init failure returns
    // before any evaluation.
    dzcrash_async_mobject_t mobj;
    DZCRASH_TRY(dzcrash_async_mobject_init(&mobj, task, block, length, true));
    const dzcrash_error_t error = dzcrash_async_dwarf_expression_eval<T, S>(
        &mobj, task, state, byteorder, block, 0, length, stack, count, result);
    dzcrash_async_mobject_free(&mobj);
    return error;
}

// The registers a frame saved lie side by side a few words below its CFA: one copy of the stack
// there serves them all, where a read each would cost a system call each.
constexpr dzcrash_vm_size_t kSavedRegistersBlock = 256;

// A register-wide word of the task at `address`.
dzcrash_error_t loadWord(dzcrash_block_reader* stack, dzcrash_vm_address_t address, size_t width,
                         uint64_t* value) noexcept {
    // Width 8 reads a full word; any other width reads 4 bytes and zero-extends them, so a failed
    // 4-byte read leaves value 0.
    if (width == 8) return dzcrash_block_reader_read(stack, address, 0, value, 8);
    uint32_t narrow = 0;
    const dzcrash_error_t error = dzcrash_block_reader_read(stack, address, 0, &narrow, 4);
    *value = narrow;
    return error;
}

// The lowest stack slot a register is restored from, when any is. A block is copied from the first
// address read onwards, and the rules come in register order, not address order: reading the lowest
// slot first lets one copy serve every slot.
template <typename T, typename S>
bool lowestSavedSlot(const dwarf_cfa_state<T, S>* state, T cfa, T* lowest) noexcept {
    // Slots are CFA + offset with wraparound, so a negative offset lands below the CFA.
    bool found = false;
    uint32_t regnum;
    dzcrash_dwarf_cfa_reg_rule_t rule;
    T value;
    for (typename dwarf_cfa_state<T, S>::iterator rules(state); rules.next(&regnum, &rule, &value);) {
        if (rule != DZCRASH_DWARF_CFA_REG_RULE_OFFSET) continue;
        const T slot = static_cast<T>(cfa + value);
        if (!found || slot < *lowest) *lowest = slot;
        found = true;
    }
    return found;
}

}  // namespace

template <typename T, typename S>
dzcrash_error_t dwarf_cfa_state<T, S>::apply_state(task_t task, const dzcrash_async_dwarf_cie_info_t* cie,
                                                   const dzcrash_async_thread_state* thread_state,
                                                   const dzcrash_async_byteorder_t* byteorder,
                                                   dzcrash_async_thread_state* new_thread_state,
                                                   dzcrash_block_reader* stack) noexcept {
    const size_t width = dzcrash_async_thread_state_get_greg_size(thread_state);
    dzcrash_async_thread_state_copy(new_thread_state, thread_state);
    dzcrash_async_thread_state_clear_volatile_regs(new_thread_state);

    const dwarf_cfa_rule<T, S> cfa_rule = cfa_[level_];
    T cfa = 0;
    switch (cfa_rule.type) {
        case dwarf_cfa_rule<T, S>::REGISTER:
        case dwarf_cfa_rule<T, S>::REGISTER_SIGNED: {
            dzcrash_regnum_t reg;
            if (!dzcrash_async_thread_state_map_dwarf_to_reg(thread_state, cfa_rule.reg, &reg))
                return DZCRASH_ENOTSUP;
            if (!dzcrash_async_thread_state_has_reg(thread_state, reg)) return DZCRASH_ENOTFOUND;
            // Example: a CFA rule of register SP plus 16, with SP at 0x7000, gives a CFA of
            // 0x7010.
            cfa = static_cast<T>(dzcrash_async_thread_state_get_reg(thread_state, reg) + cfa_rule.offset);
            break;
        }
        case dwarf_cfa_rule<T, S>::EXPRESSION:
            DZCRASH_TRY((evaluateBlock<T, S>(task, thread_state, byteorder, cfa_rule.address, cfa_rule.length,
                                             nullptr, 0, &cfa)));
            break;
        default:
            return DZCRASH_EINVAL;
    }
    // In DWARF the CFA is the caller's stack pointer at the call, so it becomes the new SP.
    dzcrash_async_thread_state_set_reg(new_thread_state, DZCRASH_REG_SP, cfa);

    dzcrash_block_reader_with_block<kSavedRegistersBlock> own(task);
    dzcrash_block_reader* words = stack ? stack : &own.reader;
    T lowest = 0;
    uint64_t unused;
    // The word read is discarded: the read only makes the block reader copy from the lowest saved
    // slot onwards, and any failure is left to the read of that slot's own rule.
    if (lowestSavedSlot(this, cfa, &lowest)) (void)loadWord(words, lowest, width, &unused);
    iterator rules(this);
    uint32_t dwarf_reg;
    dzcrash_dwarf_cfa_reg_rule_t rule;
    T value;
    while (rules.next(&dwarf_reg, &rule, &value)) {
        const bool is_return_address = dwarf_reg == cie->return_address_register;
        dzcrash_regnum_t reg;
        if (!dzcrash_async_thread_state_map_dwarf_to_reg(thread_state, dwarf_reg, &reg)) {
            // A return-address column with no register of its own is written to IP; any other
            // unmappable register fails the frame.
            if (!is_return_address) return DZCRASH_EINVAL;
            reg = DZCRASH_REG_IP;
        }
        uint64_t result = 0;
        switch (rule) {
            case DZCRASH_DWARF_CFA_REG_RULE_OFFSET:
                DZCRASH_TRY(loadWord(words, static_cast<T>(cfa + value), width, &result));
                break;
            case DZCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
                result = static_cast<T>(cfa + value);
                break;
            case DZCRASH_DWARF_CFA_REG_RULE_REGISTER: {
                dzcrash_regnum_t source;
                // REGISTER copies the named register's value from this frame's state, not from the
                // partly built new one.
                if (!dzcrash_async_thread_state_map_dwarf_to_reg(thread_state, value, &source))
                    return DZCRASH_EINVAL;
                if (!dzcrash_async_thread_state_has_reg(thread_state, source)) return DZCRASH_ENOTFOUND;
                result = dzcrash_async_thread_state_get_reg(thread_state, source);
                break;
            }
            case DZCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
                if (!dzcrash_async_thread_state_has_reg(thread_state, reg)) return DZCRASH_ENOTFOUND;
                result = dzcrash_async_thread_state_get_reg(thread_state, reg);
                break;
            case DZCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
            case DZCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
                uint64_t length;
                dzcrash_vm_size_t size;
                // value holds the address of the expression's ULEB128 length; the expression bytes
                // follow it and start evaluating with the CFA already on the stack.
                DZCRASH_TRY(task_read_uleb128(task, value, 0, &length, &size));
                T address;
                const T initial[1] = {cfa};
                DZCRASH_TRY((evaluateBlock<T, S>(task, thread_state, byteorder, static_cast<T>(value + size),
                                                 length, initial, 1, &address)));
                if (rule == DZCRASH_DWARF_CFA_REG_RULE_EXPRESSION) {
                    DZCRASH_TRY(loadWord(words, address, width, &result));
                } else {
                    result = address;
                }
                break;
            }
        }
        dzcrash_async_thread_state_set_reg(new_thread_state, reg, result);
        // Restoring the return-address register also sets IP, so the caller's state resumes where
        // the return address points.
        if (is_return_address && reg != DZCRASH_REG_IP)
            dzcrash_async_thread_state_set_reg(new_thread_state, DZCRASH_REG_IP, result);
    }

    // When no rule produced an IP, it is taken unchanged from this frame's return-address
    // register, as when that register was never saved; if that register cannot be mapped or is
    // absent, the frame cannot be unwound.
    if (!dzcrash_async_thread_state_has_reg(new_thread_state, DZCRASH_REG_IP)) {
        dzcrash_regnum_t reg;
        if (!dzcrash_async_thread_state_map_dwarf_to_reg(thread_state, cie->return_address_register, &reg) ||
            !dzcrash_async_thread_state_has_reg(thread_state, reg)) {
            return DZCRASH_EINVAL;
        }
        dzcrash_async_thread_state_set_reg(new_thread_state, DZCRASH_REG_IP,
                                           dzcrash_async_thread_state_get_reg(thread_state, reg));
    }
    return DZCRASH_ESUCCESS;
}

// Instantiated for 32- and 64-bit addresses; other T, S pairs have no definitions.
template class dwarf_cfa_state<unsigned int, int>;
template class dwarf_cfa_state<unsigned long long, long long>;

}  // namespace dzcrash::async
