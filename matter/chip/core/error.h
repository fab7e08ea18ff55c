// Result codes of the Matter stack. Values are those the platform code and its callers compare
// against (core range 0x000-0x0FF, device-layer configuration range from 0x200).
#pragma once

#include <cstdint>

namespace chip {

// A 32-bit code in a type of its own, passed and returned by value. It carries no message or
// source position, so whatever else a log needs must be added where the error occurs.
class ChipError {
  public:
    using StorageType = uint32_t;

    constexpr ChipError() = default;
    // Explicit, so that a bare integer or a bool cannot slip through as a result where a
    // CHIP_ERROR is expected.
    constexpr explicit ChipError(StorageType value) : mValue(value) {}

    constexpr StorageType AsInteger() const { return mValue; }
    // Zero is the single success value; any other code counts as failure, including one that has
    // no name.
    constexpr bool IsSuccess() const { return mValue == 0; }
    // Compares the stored value, and the compiler derives != from it. Two errors are equal exactly
    // when their integers are.
    constexpr bool operator==(const ChipError& other) const = default;

    // Constant name for logs, or "CHIP_ERROR" for codes without one (log the integer too); never
    // null, static storage.
    const char* AsString() const;

  private:
    // The zero default makes a default-constructed error equal to CHIP_NO_ERROR, so a result
    // variable starts out as success until something is assigned.
    StorageType mValue = 0;
};

}  // namespace chip

using CHIP_ERROR = chip::ChipError;

// Usable in constant expressions, because the constructor is constexpr; the constants below depend
// on that.
#define CHIP_CORE_ERROR(code) chip::ChipError(static_cast<uint32_t>(code))

// Inline constexpr lets every source file include these definitions without duplicate symbols at
// link time. A new code needs a value not yet used here, since equal values cannot be told apart,
// and an entry in the table of error.cpp if logs are to show its name.
inline constexpr CHIP_ERROR CHIP_NO_ERROR = CHIP_CORE_ERROR(0x00);
inline constexpr CHIP_ERROR CHIP_ERROR_SENDING_BLOCKED = CHIP_CORE_ERROR(0x01);
inline constexpr CHIP_ERROR CHIP_ERROR_INCORRECT_STATE = CHIP_CORE_ERROR(0x03);
inline constexpr CHIP_ERROR CHIP_ERROR_MESSAGE_TOO_LONG = CHIP_CORE_ERROR(0x04);
inline constexpr CHIP_ERROR CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER = CHIP_CORE_ERROR(0x07);
inline constexpr CHIP_ERROR CHIP_ERROR_NO_MEMORY = CHIP_CORE_ERROR(0x0B);
inline constexpr CHIP_ERROR CHIP_ERROR_MESSAGE_INCOMPLETE = CHIP_CORE_ERROR(0x0D);
inline constexpr CHIP_ERROR CHIP_ERROR_UNKNOWN_KEY_TYPE = CHIP_CORE_ERROR(0x0F);
inline constexpr CHIP_ERROR CHIP_ERROR_KEY_NOT_FOUND = CHIP_CORE_ERROR(0x10);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_UTF8 = CHIP_CORE_ERROR(0x12);
inline constexpr CHIP_ERROR CHIP_ERROR_INTEGRITY_CHECK_FAILED = CHIP_CORE_ERROR(0x13);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_SIGNATURE = CHIP_CORE_ERROR(0x14);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_MESSAGE_LENGTH = CHIP_CORE_ERROR(0x18);
inline constexpr CHIP_ERROR CHIP_ERROR_BUFFER_TOO_SMALL = CHIP_CORE_ERROR(0x19);
inline constexpr CHIP_ERROR CHIP_ERROR_DUPLICATE_KEY_ID = CHIP_CORE_ERROR(0x1A);
inline constexpr CHIP_ERROR CHIP_ERROR_WRONG_KEY_TYPE = CHIP_CORE_ERROR(0x1B);
inline constexpr CHIP_ERROR CHIP_ERROR_UNINITIALIZED = CHIP_CORE_ERROR(0x1C);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_STRING_LENGTH = CHIP_CORE_ERROR(0x1E);
inline constexpr CHIP_ERROR CHIP_ERROR_END_OF_TLV = CHIP_CORE_ERROR(0x21);
inline constexpr CHIP_ERROR CHIP_ERROR_TLV_UNDERRUN = CHIP_CORE_ERROR(0x22);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_TLV_ELEMENT = CHIP_CORE_ERROR(0x23);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_TLV_TAG = CHIP_CORE_ERROR(0x24);
inline constexpr CHIP_ERROR CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG = CHIP_CORE_ERROR(0x25);
inline constexpr CHIP_ERROR CHIP_ERROR_WRONG_TLV_TYPE = CHIP_CORE_ERROR(0x26);
inline constexpr CHIP_ERROR CHIP_ERROR_TLV_CONTAINER_OPEN = CHIP_CORE_ERROR(0x27);
inline constexpr CHIP_ERROR CHIP_ERROR_UNEXPECTED_TLV_ELEMENT = CHIP_CORE_ERROR(0x28);
inline constexpr CHIP_ERROR CHIP_ERROR_NOT_IMPLEMENTED = CHIP_CORE_ERROR(0x2D);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_ADDRESS = CHIP_CORE_ERROR(0x2E);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_ARGUMENT = CHIP_CORE_ERROR(0x2F);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_TLV_CHAR_STRING = CHIP_CORE_ERROR(0x30);
inline constexpr CHIP_ERROR CHIP_ERROR_TIMEOUT = CHIP_CORE_ERROR(0x32);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_MESSAGE_TYPE = CHIP_CORE_ERROR(0x35);
inline constexpr CHIP_ERROR CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED = CHIP_CORE_ERROR(0x36);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_PASE_PARAMETER = CHIP_CORE_ERROR(0x38);
inline constexpr CHIP_ERROR CHIP_ERROR_NOT_FOUND = CHIP_CORE_ERROR(0x4B);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_CASE_PARAMETER = CHIP_CORE_ERROR(0x4C);
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_NOT_FOUND = CHIP_CORE_ERROR(0x53);
inline constexpr CHIP_ERROR CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE = CHIP_CORE_ERROR(0x6C);
inline constexpr CHIP_ERROR CHIP_ERROR_UNSOLICITED_MSG_NO_ORIGINATOR = CHIP_CORE_ERROR(0x72);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_FABRIC_INDEX = CHIP_CORE_ERROR(0x73);
inline constexpr CHIP_ERROR CHIP_ERROR_READ_FAILED = CHIP_CORE_ERROR(0x86);
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_INTEGER_VALUE = CHIP_CORE_ERROR(0x8F);
inline constexpr CHIP_ERROR CHIP_ERROR_PERSISTED_STORAGE_FAILED = CHIP_CORE_ERROR(0x9F);
inline constexpr CHIP_ERROR CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND = CHIP_CORE_ERROR(0xA0);
inline constexpr CHIP_ERROR CHIP_ERROR_INTERNAL = CHIP_CORE_ERROR(0xAC);
inline constexpr CHIP_ERROR CHIP_ERROR_WRITE_FAILED = CHIP_CORE_ERROR(0xAF);
inline constexpr CHIP_ERROR CHIP_ERROR_REAL_TIME_NOT_SYNCED = CHIP_CORE_ERROR(0xBF);
inline constexpr CHIP_ERROR CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND = CHIP_CORE_ERROR(0x201);

// Platform errors: a platform status in the low 24 bits.
constexpr CHIP_ERROR ChipErrorPlatform(uint32_t status) {
    // Bit 24 keeps platform errors apart from the codes above and from success: status 0 becomes
    // 0x01000000, which is a failure, so call this only once the platform call has failed. The top
    // eight bits are lost: 0x12345678 becomes 0x01345678.
    return CHIP_CORE_ERROR(0x01000000u | (status & 0x00FFFFFFu));
}

// Each expansion names its own local, so that the macro nests (lambdas inside its argument).
#define CHIP_ERROR_CONCAT_INNER_(a, b) a##b
// The extra level is needed because operands of ## are not expanded. Passing through here turns
// __COUNTER__ into its number first, giving a name such as chipErr_7.
#define CHIP_ERROR_CONCAT_(a, b) CHIP_ERROR_CONCAT_INNER_(a, b)
// __COUNTER__ grows with each expansion, so it is expanded once here and handed on as a finished
// name; the declaration, the test and the return then all refer to the same variable.
#define ReturnErrorOnFailure(expr) \
    ReturnErrorOnFailureNamed_(expr, CHIP_ERROR_CONCAT_(chipErr_, __COUNTER__))
// Evaluates expr once and returns the error unchanged, so the enclosing function must return a
// type that a CHIP_ERROR converts to. The do-while makes it one statement, which keeps an unbraced
// if/else around it intact.
#define ReturnErrorOnFailureNamed_(expr, name) \
    do {                                       \
        const CHIP_ERROR name = (expr);        \
        if (!name.IsSuccess())                 \
            return name;                       \
    } while (false)

// The err argument is evaluated only when cond is false, so a call placed there runs on the
// failure path alone.
#define VerifyOrReturnError(cond, err) \
    do {                               \
        if (!(cond))                   \
            return (err);              \
    } while (false)

#define VerifyOrReturn(cond) \
    do {                     \
        if (!(cond))         \
            return;          \
    } while (false)

#define VerifyOrReturnValue(cond, value) \
    do {                                 \
        if (!(cond))                     \
            return (value);              \
    } while (false)

// The function needs a label named exit. The error is not stored, so pass a variable that the code
// after the label can still read. The jump may not cross the initialization of a local still in
// scope at the label, so declare such locals before the first use.
#define SuccessOrExit(err)        \
    do {                          \
        if (!(err).IsSuccess()) { \
            goto exit;            \
        }                         \
    } while (false)
