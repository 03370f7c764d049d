#include "options.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "codec_error.hpp"
#include "float_narrowing.hpp"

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

// The constructor's text signature, the separator and an empty body: the
// class's __text_signature__ is the part in parentheses and its __doc__ "".
constexpr char compression_options_doc[] =
    "CompressionOptions(method=\"cdf97\", scale=11, cutoff=\"low\", coder=None, "
    "quant_multiplier=None)\n--\n\n";

constexpr const char* parameter_names[] = {"method", "scale", "cutoff", "coder",
                                           "quant_multiplier"};
constexpr binding::ArgumentSpec constructor_arguments{
    .display_name = "CompressionOptions.__new__()",
    .names = parameter_names,
    .required = 0,
};

template <class Value>
struct Choice {
    std::string_view text;
    Value value;
};

constexpr Choice<WaveletMethod> method_choices[] = {
    {"cdf53", WaveletMethod::Cdf53},
    {"cdf97", WaveletMethod::Cdf97},
    {"db4", WaveletMethod::Db4},
    {"sym4", WaveletMethod::Sym4},
};
constexpr Choice<CutoffLevel> cutoff_choices[] = {
    {"low", CutoffLevel::Low},
    {"medium", CutoffLevel::Medium},
    {"high", CutoffLevel::High},
};
constexpr Choice<EntropyCoder> coder_choices[] = {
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
    const auto chosen_method = choose(method, method_choices);
    if (!chosen_method) {
        return std::unexpected("Unknown method " + std::string(method) +
                               ", expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'");
    }
    record.method = *chosen_method;
    const auto chosen_cutoff = choose(cutoff, cutoff_choices);
    if (!chosen_cutoff) {
        return std::unexpected("Unknown cutoff level " + std::string(cutoff) +
                               ", expected 'low' or 'medium' or 'high'");
    }
    record.cutoff = *chosen_cutoff;
    const auto checked_scale = scale_from_byte(scale);
    if (!checked_scale) return std::unexpected(codec_error_text(checked_scale.error()));
    record.scale = *checked_scale;
    const auto chosen_coder = coder ? choose(*coder, coder_choices) : EntropyCoder::Auto;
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
    Ref given[std::size(parameter_names)];
    if (!binding::bind_tuple_and_dict(constructor_arguments, args, kwargs, given)) return nullptr;
    const auto& [method_arg, scale_arg, cutoff_arg, coder_arg, multiplier_arg] = given;

    std::string method = "cdf97";
    if (method_arg) {
        auto text = binding::text_argument(method_arg.get());
        if (!text) return failed_argument("method");
        method = std::move(*text);
    }
    std::uint8_t scale = 11;
    if (scale_arg) {
        const auto value = binding::byte_argument(scale_arg.get());
        if (!value) return failed_argument("scale");
        scale = *value;
    }
    std::string cutoff = "low";
    if (cutoff_arg) {
        auto text = binding::text_argument(cutoff_arg.get());
        if (!text) return failed_argument("cutoff");
        cutoff = std::move(*text);
    }
    std::optional<std::string> coder;
    if (coder_arg && coder_arg.get() != Py_None) {
        coder = binding::text_argument(coder_arg.get());
        if (!coder) return failed_argument("coder");
    }
    std::optional<float> quant_multiplier;
    if (multiplier_arg && multiplier_arg.get() != Py_None) {
        const auto value = binding::double_argument(multiplier_arg.get());
        if (!value) return failed_argument("quant_multiplier");
        quant_multiplier = nearest_float(*value);
    }

    const auto record = parse_compression_options(method, scale, cutoff, coder, quant_multiplier);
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

PyType_Slot compression_options_slots[] = {
    {Py_tp_doc, const_cast<char*>(compression_options_doc)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(compression_options_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compression_options_dealloc)},
    {0, nullptr},
};

// "builtins." because the class names no module of its own. No optional
// flag: not subclassable, not collected, not immutable, instantiable.
PyType_Spec compression_options_spec = {
    .name = "builtins.CompressionOptions",
    .basicsize = static_cast<int>(sizeof(OptionsInstance)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = compression_options_slots,
};

PyObject* compression_options_type() {
    return binding::created(PyType_FromSpec(&compression_options_spec));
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
