#include "options.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.hpp"
#include "codec_error.hpp"
#include "errors.hpp"
#include "float_narrowing.hpp"
#include "process_cell.hpp"

namespace quorvanet::python {

struct OptionsInstance {
    PyObject_HEAD
    // Set once by the constructor, never written afterwards.
    CompressionOptions record;
    // Set by the constructor once `record` holds checked values. An instance
    // made without it (object.__new__ behind a replaced __new__) is all zero
    // bytes, so this reads false and its record is never used.
    bool constructed;
    // Shared reads in progress; 0 (unborrowed) at construction. No writer
    // exists, so a shared read is always granted.
    std::atomic<std::uint32_t> shared_reads;
};

namespace {

using binding::Ref;

// The constructor's arguments once extracted, before any check: each field
// holds its parameter's default until an argument replaces it.
struct ExtractedArguments {
    std::string method = "cdf97";
    std::uint8_t scale = 11;
    std::string cutoff = "low";
    std::optional<std::string> coder;
    std::optional<float> quant_multiplier;
};

// Stores a converted argument into its field; false when the conversion
// failed (its error is set).
template <class Value, class Field>
bool store(std::optional<Value>&& converted, Field& field) {
    if (!converted) return false;
    field = std::move(*converted);
    return true;
}

// One parameter of the constructor: its name, its default as Python shows
// it, whether None means "not given", and how a given argument becomes its
// field. The rows are in parameter order, which is also the order of
// extraction. A new option is a row here and a field above, and also: its
// parameter and check in `parse_compression_options`, its field in the
// record (src/types.hpp), the compressor's range check of that field
// (`plan_compression` in src/compressor.cpp), the stub
// (stubs/quorvanet-stubs/__init__.pyi) and the Options section of the
// README.
struct OptionParameter {
    std::string_view name;
    std::string_view shown_default;
    bool none_is_absent;
    bool (*extract)(PyObject* argument, ExtractedArguments& out);
};

constexpr OptionParameter OPTION_PARAMETERS[] = {
    {"method", "\"cdf97\"", false,
     [](PyObject* a, ExtractedArguments& out) {
         return store(binding::text_argument(a), out.method);
     }},
    {"scale", "11", false,
     [](PyObject* a, ExtractedArguments& out) {
         return store(binding::byte_argument(a), out.scale);
     }},
    {"cutoff", "\"low\"", false,
     [](PyObject* a, ExtractedArguments& out) {
         return store(binding::text_argument(a), out.cutoff);
     }},
    {"coder", "None", true,
     [](PyObject* a, ExtractedArguments& out) {
         return store(binding::text_argument(a), out.coder);
     }},
    {"quant_multiplier", "None", true,
     [](PyObject* a, ExtractedArguments& out) {
         const auto value = binding::double_argument(a);
         if (value) out.quant_multiplier = nearest_float(*value);
         return value.has_value();
     }},
};
constexpr std::size_t OPTION_COUNT = std::size(OPTION_PARAMETERS);

constexpr std::array<const char*, OPTION_COUNT> PARAMETER_NAMES = [] {
    std::array<const char*, OPTION_COUNT> names{};
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) names[i] = OPTION_PARAMETERS[i].name.data();
    return names;
}();

constexpr binding::ArgumentSpec CONSTRUCTOR_ARGUMENTS{
    .display_name = "CompressionOptions.__new__()",
    .names = PARAMETER_NAMES,
    .required = 0,
};

// The class's docstring: the constructor's text signature, the separator
// and an empty body, so that its __text_signature__ is the part in
// parentheses and its __doc__ "". Written from the rows:
// CompressionOptions(method="cdf97", scale=11, ...)\n--\n\n
template <class Sink>
constexpr void write_signature_doc(Sink&& put) {
    put("CompressionOptions(");
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        if (i > 0) put(", ");
        put(OPTION_PARAMETERS[i].name);
        put("=");
        put(OPTION_PARAMETERS[i].shown_default);
    }
    put(")\n--\n\n");
}

constexpr std::size_t SIGNATURE_DOC_LENGTH = [] {
    std::size_t length = 0;
    write_signature_doc([&](std::string_view part) { length += part.size(); });
    return length;
}();

constexpr std::array<char, SIGNATURE_DOC_LENGTH + 1> COMPRESSION_OPTIONS_DOC = [] {
    std::array<char, SIGNATURE_DOC_LENGTH + 1> doc{};
    std::size_t at = 0;
    write_signature_doc([&](std::string_view part) {
        for (const char c : part) doc[at++] = c;
    });
    return doc;
}();

template <class Value>
struct Choice {
    std::string_view text;
    Value value;
};

constexpr Choice<WaveletMethod> METHOD_CHOICES[] = {
    {"cdf53", WaveletMethod::Cdf53},
    {"cdf97", WaveletMethod::Cdf97},
    {"db4", WaveletMethod::Db4},
    {"sym4", WaveletMethod::Sym4},
};
constexpr Choice<CutoffLevel> CUTOFF_CHOICES[] = {
    {"low", CutoffLevel::Low},
    {"medium", CutoffLevel::Medium},
    {"high", CutoffLevel::High},
};
constexpr Choice<EntropyCoder> CODER_CHOICES[] = {
    {"auto", EntropyCoder::Auto},
    {"deflate", EntropyCoder::Deflate},
    {"arans", EntropyCoder::Arans},
    {"cmodel", EntropyCoder::Cmodel},
};

// The value whose text equals `text` exactly (byte for byte, no trimming).
template <class Value, std::size_t N>
std::optional<Value> choose(std::string_view text, const Choice<Value> (&choices)[N]) {
    for (const Choice<Value>& choice : choices) {
        if (choice.text == text) return choice.value;
    }
    return std::nullopt;
}

// The record for already extracted arguments, or the message of the first
// failing check, in the order method, cutoff, scale, coder. A message shows
// the text as given.
std::expected<CompressionOptions, std::string> parse_compression_options(
    std::string_view method, std::uint8_t scale, std::string_view cutoff,
    std::optional<std::string_view> coder, std::optional<float> quant_multiplier) {
    CompressionOptions record;
    const auto chosen_method = choose(method, METHOD_CHOICES);
    if (!chosen_method) {
        return std::unexpected("Unknown method " + std::string(method) +
                               ", expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'");
    }
    record.method = *chosen_method;
    const auto chosen_cutoff = choose(cutoff, CUTOFF_CHOICES);
    if (!chosen_cutoff) {
        return std::unexpected("Unknown cutoff level " + std::string(cutoff) +
                               ", expected 'low' or 'medium' or 'high'");
    }
    record.cutoff = *chosen_cutoff;
    const auto checked_scale = scale_from_byte(scale);
    if (!checked_scale) return std::unexpected(codec_error_text(checked_scale.error()));
    record.scale = *checked_scale;
    const auto chosen_coder = coder ? choose(*coder, CODER_CHOICES) : EntropyCoder::Auto;
    if (!chosen_coder) {
        return std::unexpected("Unknown coder " + std::string(*coder) +
                               ", expected 'auto', 'deflate', 'arans'");
    }
    record.coder = *chosen_coder;
    record.quant_multiplier = quant_multiplier;
    return record;
}

// Adds the note naming `parameter` to the error that is set; null.
PyObject* failed_argument(const char* parameter) {
    binding::add_argument_note(parameter);
    return nullptr;
}

// Binds and extracts the five arguments, checks them, and only then makes
// the instance. An extraction failure keeps its own type and message and
// gets the note naming the parameter.
PyObject* options_from_args(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Every argument is held (and every text copied) for the whole call: the
    // conversions of scale and quant_multiplier run user code, which may
    // drop the caller's references to the other arguments.
    Ref given[OPTION_COUNT];
    if (!binding::bind_tuple_and_dict(CONSTRUCTOR_ARGUMENTS, args, kwargs, given)) return nullptr;
    ExtractedArguments extracted;
    for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
        const OptionParameter& parameter = OPTION_PARAMETERS[i];
        if (!given[i] || (parameter.none_is_absent && given[i].get() == Py_None)) continue;
        if (!parameter.extract(given[i].get(), extracted))
            return failed_argument(parameter.name.data());
    }

    const auto record =
        parse_compression_options(extracted.method, extracted.scale, extracted.cutoff,
                                  extracted.coder, extracted.quant_multiplier);
    if (!record) {
        binding::value_error_from_text(record.error());
        return nullptr;
    }

    Ref no_arguments = Ref::created(PyTuple_New(0));
    if (!no_arguments) return nullptr;
    PyObject* self = binding::created(PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr));
    if (self == nullptr) return nullptr;
    auto* instance = reinterpret_cast<OptionsInstance*>(self);
    new (&instance->record) CompressionOptions(*record);
    new (&instance->shared_reads) std::atomic<std::uint32_t>(0);
    instance->constructed = true;
    return self;
}

PyObject* compression_options_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guarded_call([&] { return options_from_args(type, args, kwargs); });
}

// Frees an instance (outside the cycle collector: it references no object).
void compression_options_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyType_Slot COMPRESSION_OPTIONS_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(COMPRESSION_OPTIONS_DOC.data())},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(compression_options_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compression_options_dealloc)},
    {0, nullptr},
};

// "builtins." because the class names no module of its own. No optional
// flag: not subclassable, not collected, not immutable, instantiable.
PyType_Spec COMPRESSION_OPTIONS_SPEC = {
    .name = "builtins.CompressionOptions",
    .basicsize = static_cast<int>(sizeof(OptionsInstance)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = COMPRESSION_OPTIONS_SLOTS,
};

PyObject* compression_options_type() {
    return binding::created(PyType_FromSpec(&COMPRESSION_OPTIONS_SPEC));
}

binding::ProcessCell compression_options_cell;

}  // namespace

PyTypeObject* compression_options_class() {
    return reinterpret_cast<PyTypeObject*>(compression_options_cell.get(compression_options_type));
}

std::expected<OptionsInstance*, OptionsMismatch> check_options_argument(PyObject* object) {
    PyTypeObject* type = compression_options_class();
    if (type == nullptr) {
        // Reports the creation error as unraisable first.
        binding::raise_internal_fault("failed to create type object for `CompressionOptions`");
        return std::unexpected(OptionsMismatch{object, Ref()});
    }
    if (binding::is_instance_of(object, type)) return reinterpret_cast<OptionsInstance*>(object);
    return std::unexpected(OptionsMismatch{object, Ref::borrow(reinterpret_cast<PyObject*>(type))});
}

std::optional<CompressionOptions> options_record(OptionsInstance* instance) {
    if (!instance->constructed) return std::nullopt;
    instance->shared_reads.fetch_add(1, std::memory_order_acquire);
    CompressionOptions copy = instance->record;
    instance->shared_reads.fetch_sub(1, std::memory_order_release);
    return copy;
}

}  // namespace quorvanet::python
