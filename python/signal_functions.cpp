#include "signal_functions.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "borrow_registry.hpp"
#include "codec_error.hpp"
#include "compressor.hpp"
#include "decompressor.hpp"
#include "errors.hpp"
#include "float_narrowing.hpp"
#include "numpy_interop.hpp"
#include "options.hpp"
#include "ref.hpp"
#include "types.hpp"

namespace quorvanet::python {
namespace {

using binding::Ref;

using Container = std::expected<std::vector<std::uint8_t>, CodecError>;

constexpr const char* COMPRESS_PARAMETERS[] = {"data", "options"};
constexpr binding::ArgumentSpec COMPRESS_ARGUMENTS{
    .display_name = "compress_signal()",
    .names = COMPRESS_PARAMETERS,
    .required = 1,
};

constexpr const char* DECOMPRESS_PARAMETERS[] = {"data"};
constexpr binding::ArgumentSpec DECOMPRESS_ARGUMENTS{
    .display_name = "decompress_signal()",
    .names = DECOMPRESS_PARAMETERS,
    .required = 1,
};

// A CodecError as ValueError with its message as the single argument.
void raise_codec_error(const CodecError& error) {
    binding::value_error_from_text(codec_error_text(error));
}

// The record to compress with: the defaults for an absent or None `options`,
// else a copy of the instance's record. Nothing, with the error set, for
// anything else: the type check's TypeError with the note naming
// "options", or a ValueError (its message alone, like every ValueError) for
// an instance that skipped the constructor.
std::optional<CompressionOptions> options_argument(PyObject* options) {
    if (options == nullptr || options == Py_None) return CompressionOptions{};
    auto instance = check_options_argument(options);
    if (!instance) {
        const OptionsMismatch& mismatch = instance.error();
        if (!mismatch.expected_class) return std::nullopt;  // internal fault already set
        binding::raise_type_mismatch(
            mismatch.object, reinterpret_cast<PyTypeObject*>(mismatch.expected_class.get()));
        binding::add_argument_note("options");
        return std::nullopt;
    }
    auto record = options_record(*instance);
    if (!record) {
        binding::value_error_from_text(
            "CompressionOptions instance was not made by its constructor");
    }
    return record;
}

// Compresses the samples of an accepted array while holding it under a read
// borrow. Nothing, with the error set, when the array is borrowed for
// writing elsewhere, its layout is refused or a float64 value does not fit
// float32; else the codec's result.
std::optional<Container> compress_array(PyObject* array, numpy::ArrayKind kind,
                                        const CompressionOptions& options) {
    const numpy::ArrayMemory memory = numpy::array_memory(array);
    const ReadBorrow borrow(BorrowRegistry::process(), memory.begin, memory.end);
    if (!borrow.held()) {
        binding::raise_internal_fault("the input array is borrowed for writing by other code");
        return std::nullopt;
    }
    if (memory.length > 0 && !memory.contiguous_and_aligned) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
        return std::nullopt;
    }
    if (kind == numpy::ArrayKind::Float32) {
        return compress_samples({static_cast<const float*>(memory.data), memory.length}, options);
    }
    // float64: one float32 buffer, freed when this returns. A count the
    // codec refuses is refused before that copy (2^31 samples would be
    // 8 GiB of it), and a finite value beyond the float32 range before
    // anything is compressed.
    if (const auto counted = check_sample_count(memory.length); !counted) {
        raise_codec_error(counted.error());
        return std::nullopt;
    }
    const auto narrowed = narrow_to_f32({static_cast<const double*>(memory.data), memory.length});
    if (!narrowed) {
        binding::value_error_from_text(narrowing_overflow_text(narrowed.error()));
        return std::nullopt;
    }
    return compress_samples({narrowed->get(), memory.length}, options);
}

PyObject* compress_signal_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref given[std::size(COMPRESS_PARAMETERS)];
    if (!binding::bind_fastcall(COMPRESS_ARGUMENTS, args, nargs, kwnames, given)) return nullptr;
    PyObject* const data = given[0].get();

    // A copy of the record: the import below runs Python code.
    const auto options = options_argument(given[1].get());
    if (!options) return nullptr;

    if (!numpy::ensure_api()) return nullptr;
    // From the classification to the end of the codec's reading, nothing
    // runs Python code, so the array's shape, dtype and memory stay as seen.
    const numpy::ArrayKind kind = numpy::classify(data);
    if (kind == numpy::ArrayKind::Fault) return nullptr;
    if (kind == numpy::ArrayKind::Unsupported) {
        binding::value_error_from_text("expected a 1-D float32 or float64 NumPy array");
        return nullptr;
    }

    const auto container = compress_array(data, kind, *options);
    if (!container) return nullptr;
    if (!*container) {
        raise_codec_error(container->error());
        return nullptr;
    }
    const std::vector<std::uint8_t>& bytes = **container;
    PyObject* result = binding::created(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
    if (result == nullptr) binding::raise_internal_fault("could not create the result bytes");
    return result;
}

PyObject* decompress_signal_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref given[std::size(DECOMPRESS_PARAMETERS)];
    if (!binding::bind_fastcall(DECOMPRESS_ARGUMENTS, args, nargs, kwnames, given)) return nullptr;
    PyObject* const data = given[0].get();

    if (!PyBytes_Check(data)) {
        binding::raise_type_mismatch(data, &PyBytes_Type);
        binding::add_argument_note("data");
        return nullptr;
    }
    // Read in place: the bytes object is immutable and held above, and the
    // codec runs no Python code.
    const std::span<const std::uint8_t> input(
        reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
        static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    auto samples = decompress_container(input);
    if (!samples) {
        raise_codec_error(samples.error());
        return nullptr;
    }
    if (!numpy::ensure_api()) return nullptr;
    return numpy::array_from_samples(std::move(*samples));
}

PyObject* compress_signal_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return binding::guarded_call([&] { return compress_signal_body(args, nargs, kwnames); });
}

PyObject* decompress_signal_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return binding::guarded_call([&] { return decompress_signal_body(args, nargs, kwnames); });
}

// The fast-call-with-keywords signature as the PyCFunction of a method
// definition (through void(*)(), the cast that compilers accept silently).
template <class Function>
PyCFunction as_method(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef COMPRESS_SIGNAL_DEF = {
    .ml_name = "compress_signal",
    .ml_meth = as_method(compress_signal_entry),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc =
        "compress_signal(data, options=None)\n--\n\n"
        "Compress a 1-D float32 **or** float64 NumPy array into Quorvanet `bytes`.\n\n"
        "float64 input is downcast to float32 before compression (the codec works in\n"
        "f32 internally and always reconstructs f32 on decompress).",
};

PyMethodDef DECOMPRESS_SIGNAL_DEF = {
    .ml_name = "decompress_signal",
    .ml_meth = as_method(decompress_signal_entry),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc =
        "decompress_signal(data)\n--\n\n"
        "Decompress a Quorvanet bytes object into a 1-D float32 NumPy array.",
};

}  // namespace

PyMethodDef* compress_signal_definition() { return &COMPRESS_SIGNAL_DEF; }
PyMethodDef* decompress_signal_definition() { return &DECOMPRESS_SIGNAL_DEF; }

}  // namespace quorvanet::python
