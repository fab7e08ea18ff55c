/*
 * Implements the crypto console command, which lists, reads, writes, generates and wipes keys kept
 * in the network processor's flash. crypto_command takes the first word, finds its handler in a
 * table and passes on the rest of the line. The handlers cut their arguments off that line one by
 * one, so the order of the reads is the syntax. A stored record is named by partition, type and
 * id, which lets a public key, a request and a private key share one id. Results are printed as
 * RET: 0 or RET: 1 lines, and generating a pair or a request can print several.
 */
#include "applications/system/crypto/crypto_command.h"

#include <stdlib.h>
#include <string.h>

#include "cli/cli_args.h"
#include "core/check.h"
#include "core/record.h"
#include "mbedtls/platform_util.h"
#include "print/printf.h"
#include "sl_si91x_driver.h"
#include "toolbox/strint.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"

namespace {

// The network processor is up once the Wi-Fi service has published its record.
constexpr char RECORD_NWP_READY[] = "wifi";

// 0x5000 is 20480 bytes, which crypto_command_dump reads as 20 chunks of 1024.
constexpr uint32_t KEY_AREA_SIZE = 0x5000;
// A multiple of HEX_LINE, so each dumped chunk ends on a full line.
constexpr uint32_t DUMP_CHUNK = 1024;
constexpr uint32_t HEX_LINE = 32;
// A valid two-letter country code: the text "Default Country" is refused by X.509 libraries.
constexpr char DEFAULT_SUBJECT[] = "CN=Default Subject, O=Default Org, C=DE";

// Indexed by the partition number typed on the command line.
constexpr const char* partition_names[VeskHalCryptoPartitionMax] = {"partition_main",
                                                                    "partition_user"};

// Indexed by key type, in the order of the enumeration. A new type needs its name at the same
// position, or a later name would be shown for it.
constexpr const char* KEY_TYPE_NAMES[VeskHalCryptoKeyTypeCount] = {
    "VeskHalCryptoKeyTypeAes128",         "VeskHalCryptoKeyTypeAes192",
    "VeskHalCryptoKeyTypeAes256",         "VeskHalCryptoKeyTypeHmacSha1",
    "VeskHalCryptoKeyTypeHmacSha256",     "VeskHalCryptoKeyTypeHmacSha384",
    "VeskHalCryptoKeyTypeHmacSha512",     "VeskHalCryptoKeyTypeEcdsaPriv224",
    "VeskHalCryptoKeyTypeEcdsaPriv256",   "VeskHalCryptoKeyTypeEcdsaPub224",
    "VeskHalCryptoKeyTypeEcdsaPub256",    "VeskHalCryptoKeyTypeCsrDerEcdsa256",
    "VeskHalCryptoKeyTypeCrtDerEcdsa256", "VeskHalCryptoKeyTypeMatterAttestation",
    "VeskHalCryptoKeyTypeMatterSetup",    "VeskHalCryptoKeyTypeMatterDeviceInfo",
};

// Indexed by the status value, counted from zero, so the order must follow the status enumeration.
constexpr const char* STATUS_WORDS[] = {
    "Success\r",       "Fail\r",          "Write error\r", "Storage full\r",
    "Duplicate key\r", "Key not found\r", "CRC error\r",
};

constexpr char HINT_PARTITION[] = "<partition> 0-partition_main, 1-partition_user\r\n";
constexpr char HINT_WRITE[] =
    "<partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\n";
constexpr char HINT_READ[] = "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n";
constexpr char HINT_GEN_EMPTY[] =
    "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n";
constexpr char HINT_GEN[] =
    "<partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash.\r\n";
constexpr char HINT_GEN_CSR[] =
    "<partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP flash.\r\n";
constexpr char HINT_LIST[] = "<partition> List keys from NWP flash.\r\n";
constexpr char HINT_PROTECT[] = "<readonly: 0 or 1>\r\n";

void crypto_command_print_usage() {
    puts_("Usage:\r");
    puts_("crypto <cmd> <args>\r");
    puts_("Cmd list:\r");
    puts_("\tcrypto protect <readonly: 0 or 1> Set or clear crypto storage read-only mode.\r");
    puts_("\tcrypto wipe <partition> Clear crypto storage.\r");
    puts_("\tcrypto dump Dump crypto storage.\r");
    puts_("\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r");
    puts_(
        "\tcrypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in Byte> "
        "Write key to NWP flash\r");
    puts_(
        "\tcrypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP "
        "flash\r");
    puts_(
        "\tcrypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR "
        "from NWP flash\r");
    puts_("\tcrypto list <partition> List keys from NWP flash\r");
    puts_("\t\t<partition> 0-partition_main, 1-partition_user.\r");
}

// The type may come from a stored header, so a value outside the table gets a text instead of a
// read past its end.
const char* crypto_command_show_type(uint32_t type) {
    return type < VeskHalCryptoKeyTypeCount ? KEY_TYPE_NAMES[type] : "Unknown type";
}

void print_status(VeskHalCryptoStatus status) {
    // The access error is tested on its own, ahead of the table, which has no words for it.
    if (status == VeskHalCryptoStatusErrorAccess) {
        puts_("Access denied\r");
    } else if (status < sizeof STATUS_WORDS / sizeof STATUS_WORDS[0]) {
        puts_(STATUS_WORDS[status]);
    } else {
        puts_("Unknown error\r");
    }
}

// Prints partition and type in decimal and the id in hexadecimal, the same bases in which the
// commands read them. Reading id 1F of type 8 in partition 0 gives "Key 0:8:1F read SUCCESS".
void show_status(VeskHalCryptoStatus status, const VeskHalCryptoKeySlot& slot, const char* name) {
    const int partition = slot.address.partition;
    const int type = static_cast<int>(slot.header.type);
    const unsigned long id = slot.header.id;
    if (status == VeskHalCryptoStatusOk) {
        printf_("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", partition, type, id, name);
        return;
    }
    printf_("Key %d:%d:%lX %s ERROR: ", partition, type, id, name);
    print_status(status);
    puts_("RET: 1\r");
}

// An argument error: the usage line, then the failure line. Nothing touched the storage.
void usage_failure(const char* command, const char* hint) {
    cli_print_usage(command, hint, nullptr);
    puts_("RET: 1\r");
}

// The next word as a whole unsigned number in base; false (args untouched) if it is not one.
bool read_number(VeskString* args, uint8_t base, uint32_t* value) {
    VeskString* word = vesk_string_alloc();
    // Reading a word cuts it off args, so the text is saved first and put back if the word turns
    // out not to be a number.
    VeskString* saved = vesk_string_alloc_set(args);
    bool ok = args_read_string_and_trim(args, word);
    if (ok) {
        char* end = nullptr;
        const char* text = vesk_string_get_cstr(word);
        // The end test refuses a word with anything left over: 12x fails in base 10, while 1F in
        // base 16 gives 31.
        ok = strint_to_uint32(text, &end, value, base) == StrintParseNoError && *end == '\0';
    }
    if (!ok) {
        vesk_string_set(args, saved);
    }
    vesk_string_free(word);
    vesk_string_free(saved);
    return ok;
}

bool read_partition(VeskString* args, VeskHalCryptoPartition* partition) {
    uint32_t value = 0;
    // The bound makes the result usable as an index into partition_names. partition is written
    // only on success.
    if (!read_number(args, 10, &value) || value >= VeskHalCryptoPartitionMax) {
        return false;
    }
    *partition = static_cast<VeskHalCryptoPartition>(value);
    return true;
}

// Fills in only the parts that name a record and leaves the rest zero. Callers prepare a slot this
// way before a storage call, so that an error message can name the key asked for.
VeskHalCryptoKeySlot named_slot(VeskHalCryptoPartition partition, uint32_t type, uint32_t id) {
    VeskHalCryptoKeySlot slot = {};
    slot.address.partition = partition;
    slot.header.type = type;
    slot.header.id = id;
    return slot;
}

// Line starts and ends follow the absolute offset, not the position in data, so chunks dumped one
// after the other form one continuous listing. 48 bytes from offset 0 give one full line of 32 and
// an open line of 16, which the caller has to end.
void hex_dump(const uint8_t* data, size_t size, uint32_t first_offset) {
    for (size_t i = 0; i < size; i++) {
        const uint32_t offset = first_offset + static_cast<uint32_t>(i);
        if (offset % HEX_LINE == 0) {
            printf_("%08lx: ", static_cast<unsigned long>(offset));
        }
        printf_("%02x ", data[i]);
        if ((offset + 1) % HEX_LINE == 0) {
            puts_("\r");
        }
    }
}

// Stores key under (partition, id) and shows the outcome as name.
VeskHalCryptoStatus store(const VeskHalCryptoKey* key, VeskHalCryptoPartition partition,
                          uint32_t id, const char* name) {
    VeskHalCryptoKeySlot slot = named_slot(partition, key->type, id);
    // The slot goes in already named, so show_status has a partition, type and id to print if the
    // write fails.
    const VeskHalCryptoStatus status = vesk_hal_crypto_storage_write_ex(key, partition, id, &slot);
    show_status(status, slot, name);
    return status;
}

void crypto_command_list(VeskString* args) {
    VeskHalCryptoPartition partition;
    // An empty line gets the full usage, and a bad partition gets only the list of partitions.
    if (vesk_string_empty(args)) {
        usage_failure("crypto list", HINT_LIST);
        return;
    }
    if (!read_partition(args, &partition)) {
        usage_failure("crypto list", HINT_PARTITION);
        return;
    }
    puts_("\t<part>\t<type>\t<id>\r");
    VeskHalCryptoKeyIter iter = vesk_hal_crypto_key_iter_init(partition);
    bool damaged = false;
    VeskHalCryptoKeySlot damaged_slot = {};
    for (;;) {
        // Key and slot start afresh for each record, so nothing from the one before can show up in
        // a message.
        VeskHalCryptoKey* key = nullptr;
        VeskHalCryptoKeySlot slot = named_slot(partition, 0, 0);
        const VeskHalCryptoStatus status =
            vesk_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        // A record with a bad checksum is listed as well, from the header the iterator gave back.
        if (status == VeskHalCryptoStatusOk || status == VeskHalCryptoStatusErrorCrc) {
            printf_("key:\t%d\t%d\t0x%08lX\r\n", partition, static_cast<int>(slot.header.type),
                    static_cast<unsigned long>(slot.header.id));
        }
        if (status == VeskHalCryptoStatusOk) {
            // Only the header is listed, so the key that came with it is freed at once.
            vesk_hal_crypto_key_free(key);
            continue;
        }
        if (status == VeskHalCryptoStatusErrorCrc) {
            // A damaged record hides nothing after it: the listing goes on and fails at its end.
            print_status(status);
            // Only the first damaged record is remembered; it is the one named in the final error
            // line.
            if (!damaged) {
                damaged = true;
                damaged_slot = slot;
            }
            continue;
        }
        // Both results mean that there are no more records: either the used part has ended or the
        // partition is full to its end.
        if (status == VeskHalCryptoStatusNotFound || status == VeskHalCryptoStatusStorageFull) {
            if (damaged) {
                show_status(VeskHalCryptoStatusErrorCrc, damaged_slot, "read");
            } else {
                puts_("RET: 0\r");
            }
            return;
        }
        // Any other status ends the listing at once, as the iterator may not have moved on.
        show_status(status, slot, "read");
        return;
    }
}

void crypto_command_read(VeskString* args) {
    if (vesk_string_empty(args)) {
        usage_failure("crypto read", HINT_READ);
        return;
    }
    VeskHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage_failure("crypto read", HINT_PARTITION);
        return;
    }
    uint32_t type = 0;
    uint32_t id = 0;
    // The type is decimal and the id hexadecimal, so typing 10 means type 10 but id 16.
    if (!read_number(args, 10, &type) || !read_number(args, 16, &id)) {
        usage_failure("crypto read", HINT_READ);
        return;
    }
    VeskHalCryptoKeySlot slot = named_slot(partition, type, id);
    VeskHalCryptoKey* key = nullptr;
    // The type was not checked against the known ones; the storage call decides whether such a
    // record exists.
    const VeskHalCryptoStatus status = vesk_hal_crypto_storage_read_ex(
        &key, &slot, partition, static_cast<VeskHalCryptoKeyType>(type), id);
    if (status == VeskHalCryptoStatusOk) {
        // The fields shown are those in the slot after the read, not the numbers typed.
        const VeskHalCryptoKeySlotHeader& h = slot.header;
        printf_("partition: %d\r\n", slot.address.partition);
        printf_("magic_number: 0x%08lx\r\n", static_cast<unsigned long>(h.magic_number));
        printf_("key_reserved: 0x%04X\r\n", h.reserved);
        printf_("key_size: %d\r\n", h.size);
        printf_("key_type: %ld\r\n", static_cast<long>(h.type));
        printf_("key_type_name: %s\r\n", crypto_command_show_type(h.type));
        printf_("key_flags: 0x%08lX\r\n", static_cast<unsigned long>(h.flags));
        printf_("key_id: 0x%08lX\r\n", static_cast<unsigned long>(h.id));
        printf_("key_reserved1: 0x%08lX\r\n", static_cast<unsigned long>(h.reserved1));
        printf_("key_crc32: 0x%08lX\r\n", static_cast<unsigned long>(h.crc32));
        puts_("key_data:\r");
        // Offset 0 numbers the lines from the start of the key. The empty line after it ends a
        // last line that is not full.
        hex_dump(key->data, key->length, 0);
        puts_("\r");
        vesk_hal_crypto_key_free(key);
    }
    show_status(status, slot, "read");
}

// Takes a key as hex digits from the command line, builds a key object, wraps it on request and
// stores it. The bytes, the typed text and the key are given up in that order, each as soon as the
// next step no longer needs it.
void crypto_command_write(VeskString* args) {
    if (vesk_string_empty(args)) {
        usage_failure("crypto write", HINT_WRITE);
        return;
    }
    VeskHalCryptoPartition partition;
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t wrap = 0;
    uint32_t size = 0;
    // Evaluation stops at the first bad word, and each read takes its word off args, so after the
    // last one only the hex data is left.
    if (!read_partition(args, &partition) || !read_number(args, 10, &type) ||
        !read_number(args, 16, &id) || !read_number(args, 10, &wrap) ||
        !read_number(args, 10, &size)) {
        usage_failure("crypto write", HINT_WRITE);
        return;
    }
    // Checked before the allocation, so malloc gets a size between 1 and the largest key.
    if (size < 1 || size > VESK_HAL_CRYPTO_KEY_DATA_SIZE) {
        puts_("Invalid data length\r");
        usage_failure("crypto write", HINT_WRITE);
        return;
    }
    // Blanks around the digits would spoil the length comparison below.
    vesk_string_trim(args, " \t\r\n");
    auto* bytes = static_cast<uint8_t*>(malloc(size));
    // The second test refuses surplus digits: size 16 needs exactly 32 characters, and 34 fail
    // instead of being cut short.
    const bool decoded =
        args_read_hex_bytes(args, bytes, size) && vesk_string_size(args) == size * 2;
    VeskHalCryptoKey* key = nullptr;
    // Builds a key only from a full set of bytes. The placeholder status for the other case is not
    // shown, because decoded is tested first.
    const VeskHalCryptoStatus built =
        decoded ? vesk_hal_crypto_key_init_raw(&key, static_cast<VeskHalCryptoKeyType>(type), bytes,
                                               size)
                : VeskHalCryptoStatusInvalidParameter;
    // Runs on success and failure alike, before the first return. A plain memset just before free
    // could be removed by the compiler; this call is not.
    mbedtls_platform_zeroize(bytes, size);
    free(bytes);
    // The key material typed on the line goes as soon as the key is built.
    vesk_string_reset(args);
    if (!decoded) {
        usage_failure("crypto write", HINT_WRITE);
        return;
    }
    if (built != VeskHalCryptoStatusOk) {
        puts_("Invalid data length for selected key type\r");
        usage_failure("crypto write", HINT_WRITE);
        return;
    }
    if (wrap != 0) {
        puts_("Wrapping the key\r");
        VeskHalCryptoKey* wrapped = nullptr;
        const VeskHalCryptoStatus status = vesk_hal_crypto_wrap_key(key, &wrapped);
        // The plain key is freed whether or not wrapping worked; after a failure there is nothing
        // left to store.
        vesk_hal_crypto_key_free(key);
        if (status != VeskHalCryptoStatusOk) {
            if (status == VeskHalCryptoStatusUnavailable) {
                puts_("Key wrapping is unavailable on this device\r");
            } else {
                printf_("Wrapping failed: %d\r\n", static_cast<int>(status));
            }
            usage_failure("crypto write", HINT_WRITE);
            return;
        }
        // From here key owns the wrapped object, so the one free at the end covers both cases.
        key = wrapped;
    }
    store(key, partition, id, "write");
    vesk_hal_crypto_key_free(key);
}

// The two ECDSA private types are the ones with a public half to derive and store.
bool is_private_key(VeskHalCryptoKeyType type) {
    return type == VeskHalCryptoKeyTypeEcdsaPriv224 || type == VeskHalCryptoKeyTypeEcdsaPriv256;
}

// Generates a random key and stores it, with the public half of a pair stored first under the same
// id. Trouble with the public half is reported but does not stop the private key from being
// stored, and status is overwritten by the later steps.
void crypto_command_gen(VeskString* args) {
    if (vesk_string_empty(args)) {
        usage_failure("crypto gen", HINT_GEN_EMPTY);
        return;
    }
    VeskHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage_failure("crypto gen", HINT_PARTITION);
        return;
    }
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t wrap = 0;
    if (!read_number(args, 10, &type) || !read_number(args, 16, &id) ||
        !read_number(args, 10, &wrap)) {
        usage_failure("crypto gen", HINT_GEN);
        return;
    }
    VeskHalCryptoKey* key = nullptr;
    // Relies on the order of the enumeration: types up to EcdsaPriv256 can come from random data,
    // while public keys, requests and certificates behind it cannot. Type 9 is refused without
    // calling the generator.
    VeskHalCryptoStatus status =
        type > VeskHalCryptoKeyTypeEcdsaPriv256
            ? VeskHalCryptoStatusInvalidParameter
            : vesk_hal_crypto_gen_random_key(&key, static_cast<VeskHalCryptoKeyType>(type));
    // Catches both the refusal above and one by the generator itself, with the same message.
    if (status == VeskHalCryptoStatusInvalidParameter) {
        printf_("Error: Unsupported key type: %ld\r\n", static_cast<long>(type));
        puts_("RET: 1\r");
        return;
    }
    if (status != VeskHalCryptoStatusOk) {
        printf_("Error: Failed to generate random buffer:: %d\r\n", static_cast<int>(status));
        puts_("RET: 1\r");
        return;
    }
    const bool private_key = is_private_key(key->type);
    if (private_key) {
        VeskHalCryptoKey* pub = nullptr;
        if (vesk_hal_crypto_gen_asymmetric_pub_key(key, &pub) != VeskHalCryptoStatusOk) {
            puts_("Error: Failed to generate public key\r");
        } else {
            // The public key has its own type, so it does not collide with the private key stored
            // under the same id below.
            VeskHalCryptoKeySlot slot = named_slot(partition, pub->type, id);
            status = vesk_hal_crypto_storage_write_ex(pub, partition, id, &slot);
            if (status != VeskHalCryptoStatusOk) {
                puts_("Error: Failed to write public key\r");
                show_status(status, slot, "write");
            } else {
                puts_("Generated public key successfully\r");
            }
            vesk_hal_crypto_key_free(pub);
        }
    }
    // A generated private key is kept wrapped whenever the processor can wrap it, so that its
    // plain form exists nowhere but in this call.
    if (wrap != 0 || private_key) {
        VeskHalCryptoKey* wrapped = nullptr;
        // When wrap is 0 and wrapping a private key fails, neither branch below runs and the key
        // is stored as it was generated. With wrap set, the failure ends the command and no such
        // key is written.
        status = vesk_hal_crypto_wrap_key(key, &wrapped);
        if (status == VeskHalCryptoStatusOk) {
            // The plain key is given up before its pointer is replaced, or it would leak.
            vesk_hal_crypto_key_free(key);
            key = wrapped;
        } else if (wrap != 0) {
            puts_(status == VeskHalCryptoStatusUnavailable ? "Error: Key wrapping is unsupported\r"
                                                           : "Error: Key wrapping failed\r");
            puts_("RET: 1\r");
            vesk_hal_crypto_key_free(key);
            return;
        }
    }
    // Named anew from key->type, because key may by now be the wrapped object.
    VeskHalCryptoKeySlot slot = named_slot(partition, key->type, id);
    status = vesk_hal_crypto_storage_write_ex(key, partition, id, &slot);
    puts_(status == VeskHalCryptoStatusOk ? "Generated private key successfully\r"
                                          : "Error: Failed to write private key\r");
    show_status(status, slot, "write");
    vesk_hal_crypto_key_free(key);
}

// Makes a P-256 pair and a certificate request for it, then stores public key, request and private
// key in that order under one id. A failed step ends the command, and records stored before it
// stay in place.
void crypto_command_gen_csr(VeskString* args) {
    if (vesk_string_empty(args)) {
        usage_failure("crypto gen_csr", HINT_GEN_CSR);
        return;
    }
    VeskHalCryptoPartition partition;
    if (!read_partition(args, &partition)) {
        usage_failure("crypto gen_csr", HINT_PARTITION);
        return;
    }
    uint32_t id = 0;
    uint32_t reserved = 0;
    if (!read_number(args, 16, &id) || !read_number(args, 16, &reserved)) {
        usage_failure("crypto gen_csr", HINT_GEN_CSR);
        return;
    }
    // The rest of the line is the subject, so it may contain blanks and commas without quotes.
    vesk_string_trim(args, " \t\r\n");
    // Points into args, which must therefore stay unchanged until the request has been built.
    const char* subject = vesk_string_get_cstr(args);
    if (vesk_string_empty(args)) {
        puts_("Warning: Subject name is required for CSR generation\r");
        subject = DEFAULT_SUBJECT;
        printf_("Using default subject name: %s\r\n", subject);
    }
    VeskHalCryptoKey* key = nullptr;
    VeskHalCryptoStatus status =
        vesk_hal_crypto_gen_random_key(&key, VeskHalCryptoKeyTypeEcdsaPriv256);
    if (status != VeskHalCryptoStatusOk) {
        printf_("Error: Failed to generate random key: %d\r\n", static_cast<int>(status));
        puts_("RET: 1\r");
        return;
    }
    VeskHalCryptoKey* pub = nullptr;
    if (vesk_hal_crypto_gen_asymmetric_pub_key(key, &pub) != VeskHalCryptoStatusOk) {
        puts_("Error: Failed to generate public key\r");
        puts_("RET: 1\r");
        vesk_hal_crypto_key_free(key);
        return;
    }
    // store prints its own result line, so the failure branch below adds a message but no further
    // RET line.
    status = store(pub, partition, id, "write pub key");
    vesk_hal_crypto_key_free(pub);
    if (status != VeskHalCryptoStatusOk) {
        puts_("Error: Failed to save public key\r");
        vesk_hal_crypto_key_free(key);
        return;
    }
    puts_("Generated public key successfully\r");
    VeskHalCryptoKey* csr = nullptr;
    // The request is made from the plain key, which is why wrapping comes only after this step.
    if (vesk_hal_crypto_gen_csr_der_ecdsa256(key, &csr, subject) != VeskHalCryptoStatusOk) {
        puts_("Error: Failed to generate CSR\r");
        puts_("RET: 1\r");
        vesk_hal_crypto_key_free(key);
        return;
    }
    status = store(csr, partition, id, "write CSR");
    vesk_hal_crypto_key_free(csr);
    if (status != VeskHalCryptoStatusOk) {
        vesk_hal_crypto_key_free(key);
        return;
    }
    puts_("Generated CSR successfully\r");
    VeskHalCryptoKey* wrapped = nullptr;
    // No result here ends the command. If wrapping is unsupported or fails, a message is shown and
    // key stays the plain one for the write below.
    status = vesk_hal_crypto_wrap_key(key, &wrapped);
    if (status == VeskHalCryptoStatusOk) {
        vesk_hal_crypto_key_free(key);
        key = wrapped;
    } else if (status == VeskHalCryptoStatusUnavailable) {
        puts_("Key wrapping is unsupported\r");
    } else {
        printf_("Error wrapping key: %d\r\n", static_cast<int>(status));
    }
    // key->type is read after the wrapping step, so the record is named by the object actually
    // stored.
    VeskHalCryptoKeySlot slot = named_slot(partition, key->type, id);
    status = vesk_hal_crypto_storage_write_ex(key, partition, id, &slot);
    if (status == VeskHalCryptoStatusOk) {
        puts_("Generated private key successfully\r");
    }
    show_status(status, slot, "write private key");
    vesk_hal_crypto_key_free(key);
}

// Prints the raw flash area, headers and free space included, without interpreting any records.
// The first failed read ends the dump.
void crypto_command_dump() {
    auto* chunk = static_cast<uint8_t*>(malloc(DUMP_CHUNK));
    // The last pass starts at 0x4C00 and ends exactly at 0x5000, so no read goes past the area.
    for (uint32_t address = 0; address < KEY_AREA_SIZE; address += DUMP_CHUNK) {
        printf_("Read data from NWP flash address:: 0x%08lx\r\n",
                static_cast<unsigned long>(address));
        const sl_status_t status =
            sl_si91x_command_to_read_common_flash(address, DUMP_CHUNK, chunk);
        if (status != SL_STATUS_OK) {
            printf_("Error: Failed to read from NWP flash:: 0x%08lx\r\n",
                    static_cast<unsigned long>(status));
            puts_("RET: 1\r");
            free(chunk);
            return;
        }
        // The flash address serves as the first offset, so the line labels run on from chunk to
        // chunk.
        hex_dump(chunk, DUMP_CHUNK, address);
    }
    free(chunk);
    puts_("RET: 0\r");
}

void crypto_command_wipe(VeskString* args) {
    VeskHalCryptoPartition partition;
    // A missing partition fails here too, as there is no word to read, so an empty line needs no
    // test of its own.
    if (!read_partition(args, &partition)) {
        usage_failure("crypto wipe", HINT_PARTITION);
        return;
    }
    const VeskHalCryptoStatus status = vesk_hal_crypto_storage_wipe(partition);
    if (status == VeskHalCryptoStatusOk) {
        printf_("Wipe NWP flash %s\r\n", partition_names[partition]);
        puts_("RET: 0\r");
        return;
    }
    printf_("Error: Failed to wipe NWP flash %s: ", partition_names[partition]);
    print_status(status);
    puts_("RET: 1\r");
}

// Without an argument it only shows the current mode. With 0 or 1 it sets the mode first and then
// shows it.
void crypto_command_protect(VeskString* args) {
    if (!vesk_string_empty(args)) {
        uint32_t readonly = 0;
        // Only 0 and 1 are accepted; a 2 is refused rather than taken as read-only.
        if (!read_number(args, 10, &readonly) || readonly > 1) {
            usage_failure("crypto protect", HINT_PROTECT);
            return;
        }
        const VeskHalCryptoStatus status = vesk_hal_crypto_storage_set_access_mode(
            readonly != 0 ? VeskHalCryptoStorageAccessModeReadOnly
                          : VeskHalCryptoStorageAccessModeReadWrite);
        if (status != VeskHalCryptoStatusOk) {
            printf_("Cannot set write protect flag: ");
            print_status(status);
            puts_("RET: 1\r");
            return;
        }
    }
    printf_("Storage access mode is: ");
    // The mode is asked from the storage again, so the line shows what is in force and not just
    // what was typed.
    puts_(vesk_hal_crypto_storage_get_access_mode() == VeskHalCryptoStorageAccessModeReadOnly
              ? "read-only\r"
              : "read-write\r");
    puts_("RET: 0\r");
}

typedef void (*CryptoSubcommand)(VeskString* args);

struct CryptoSubcommandEntry {
    const char* name;
    CryptoSubcommand run;
};

// Gives the dump the signature the table needs; text after the word dump is ignored.
void run_dump(VeskString* args) {
    (void)args;
    crypto_command_dump();
}

// Names are compared whole, so gen and gen_csr do not get in each other's way and the order of the
// rows does not matter.
constexpr CryptoSubcommandEntry SUBCOMMANDS[] = {
    {"dump", run_dump},
    {"wipe", crypto_command_wipe},
    {"write", crypto_command_write},
    {"read", crypto_command_read},
    {"gen", crypto_command_gen},
    {"gen_csr", crypto_command_gen_csr},
    {"list", crypto_command_list},
    {"protect", crypto_command_protect},
};

}  // namespace

void crypto_command(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)context;
    // Held while the handler runs, since the handlers work on the network processor's flash. They
    // all return normally, even after errors, so the close at the end is reached.
    vesk_record_open(RECORD_NWP_READY);
    VeskString* word = vesk_string_alloc();
    const CryptoSubcommandEntry* found = nullptr;
    // An empty line leaves found null and leads to the usage text, just like an unknown word.
    if (args_read_string_and_trim(args, word)) {
        for (const CryptoSubcommandEntry& entry : SUBCOMMANDS) {
            if (vesk_string_equal_str(word, entry.name)) {
                found = &entry;
            }
        }
    }
    if (found != nullptr) {
        // The subcommand word is already cut off, so args starts with the first argument.
        found->run(args);
    } else {
        crypto_command_print_usage();
    }
    vesk_string_free(word);
    vesk_record_close(RECORD_NWP_READY);
}
