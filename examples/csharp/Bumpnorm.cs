// bumpnorm's C interface (bumpnorm/bumpnorm_c.h) for C#, through P/Invoke:
// the calls as the header declares them (Native), and a small wrapper that
// turns failures into exceptions (Options, Library, BumpnormException).
//
// The library is found by the runtime's own rules for "bumpnorm":
// libbumpnorm.so on Linux (the libbumpnorm-dev package's link, or a folder
// on LD_LIBRARY_PATH), bumpnorm.dll on Windows (the Windows zip carries the
// static library, from which a program links its own DLL).
// Paths cross as UTF-8, as the library reads them.

using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Bumpnorm
{
    // The C declarations, one for one. int is C's int, IntPtr its pointers
    // and ptrdiff_t, UIntPtr its size_t.
    internal static class Native
    {
        private const string Library = "bumpnorm";

        [DllImport(Library)] public static extern IntPtr bumpnorm_version();
        [DllImport(Library)] public static extern IntPtr bumpnorm_last_error();
        [DllImport(Library)] public static extern IntPtr bumpnorm_error_name(int code);
        [DllImport(Library)] public static extern int bumpnorm_error_kind(int code);
        [DllImport(Library)] public static extern void bumpnorm_free(IntPtr memory);

        [DllImport(Library)] public static extern int bumpnorm_options_create(out IntPtr options);
        [DllImport(Library)] public static extern void bumpnorm_options_destroy(IntPtr options);
        [DllImport(Library)] public static extern int bumpnorm_options_set_bumpiness(IntPtr options, double bumpiness);
        [DllImport(Library)] public static extern int bumpnorm_options_set_kernel(IntPtr options, int kernel);
        [DllImport(Library)] public static extern int bumpnorm_options_set_edges(IntPtr options, int edges);
        [DllImport(Library)] public static extern int bumpnorm_options_set_y_down(IntPtr options, int yDown);
        [DllImport(Library)] public static extern int bumpnorm_options_set_alpha_height(IntPtr options, int alphaHeight);
        [DllImport(Library)] public static extern int bumpnorm_options_set_order(IntPtr options, int order);
        [DllImport(Library)] public static extern int bumpnorm_options_set_format(IntPtr options, int format);
        [DllImport(Library)] public static extern int bumpnorm_options_set_compression(IntPtr options, int compression);

        [DllImport(Library)]
        public static extern int bumpnorm_convert_file(IntPtr options, byte[] heightmapPath, byte[] outputPath);

        [DllImport(Library)]
        public static extern int bumpnorm_normal_map_size(IntPtr options, int width, int height, out UIntPtr rowBytes,
                                                          out UIntPtr size);

        [DllImport(Library)]
        public static extern int bumpnorm_make_normal_map(IntPtr options, byte[] heights, int width, int height,
                                                          IntPtr rowStride, int channels, int bits, byte[] normalMap,
                                                          IntPtr normalRowStride, UIntPtr normalMapSize);

        [DllImport(Library)]
        public static extern int bumpnorm_encode_texture(IntPtr options, byte[] heights, int width, int height,
                                                         IntPtr rowStride, int channels, int bits, out IntPtr bytes,
                                                         out UIntPtr size);

        [DllImport(Library)] public static extern int bumpnorm_check_file(byte[] path, out IntPtr json);

        // The constants of bumpnorm_c.h that this example uses.
        public const int Ok = 0;
        public const int KernelSobel = 1;
        public const int EdgesClamp = 1;
        public const int OrderXyz = 2;
        public const int FormatKtx2 = 4;
        public const int CompressionBc5 = 1;

        // A NUL-terminated UTF-8 string at pointer.
        public static string Utf8(IntPtr pointer)
        {
            if (pointer == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(pointer, length) != 0) ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(pointer, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        // text as the NUL-terminated UTF-8 that the library takes.
        public static byte[] Utf8(string text)
        {
            return Encoding.UTF8.GetBytes(text + "\0");
        }
    }

    // A failed call: the library's code, its name and its one-line message.
    public sealed class BumpnormException : Exception
    {
        public int Code { get; }
        public string CodeName { get; }

        public BumpnormException(int code)
            : base(Native.Utf8(Native.bumpnorm_last_error()))
        {
            Code = code;
            CodeName = Native.Utf8(Native.bumpnorm_error_name(code));
        }

        // The message belongs to the calling thread: read it at once.
        public static void Check(int code)
        {
            if (code != Native.Ok) throw new BumpnormException(code);
        }
    }

    // An options handle: the tool's defaults, changed by its setters.
    public sealed class Options : IDisposable
    {
        internal IntPtr Handle;

        public Options()
        {
            BumpnormException.Check(Native.bumpnorm_options_create(out Handle));
        }

        public double Bumpiness { set { BumpnormException.Check(Native.bumpnorm_options_set_bumpiness(Handle, value)); } }
        public int Kernel { set { BumpnormException.Check(Native.bumpnorm_options_set_kernel(Handle, value)); } }
        public int Edges { set { BumpnormException.Check(Native.bumpnorm_options_set_edges(Handle, value)); } }
        public bool YDown { set { BumpnormException.Check(Native.bumpnorm_options_set_y_down(Handle, value ? 1 : 0)); } }
        public bool AlphaHeight
        {
            set { BumpnormException.Check(Native.bumpnorm_options_set_alpha_height(Handle, value ? 1 : 0)); }
        }
        public int Order { set { BumpnormException.Check(Native.bumpnorm_options_set_order(Handle, value)); } }
        public int Format { set { BumpnormException.Check(Native.bumpnorm_options_set_format(Handle, value)); } }
        public int Compression
        {
            set { BumpnormException.Check(Native.bumpnorm_options_set_compression(Handle, value)); }
        }

        public void Dispose()
        {
            Native.bumpnorm_options_destroy(Handle);
            Handle = IntPtr.Zero;
            GC.SuppressFinalize(this);
        }

        ~Options()
        {
            Native.bumpnorm_options_destroy(Handle);
        }
    }

    public static class Library
    {
        public static string Version { get { return Native.Utf8(Native.bumpnorm_version()); } }

        // The tool's run from file to file, byte for byte.
        public static void ConvertFile(Options options, string heightmapPath, string outputPath)
        {
            BumpnormException.Check(
                Native.bumpnorm_convert_file(options.Handle, Native.Utf8(heightmapPath), Native.Utf8(outputPath)));
        }

        // The normal map of 8-bit heights held in memory (packed rows of
        // width x channels bytes), in a managed array: packed rows too.
        public static byte[] MakeNormalMap(Options options, byte[] heights, int width, int height, int channels)
        {
            UIntPtr rowBytes, size;
            BumpnormException.Check(Native.bumpnorm_normal_map_size(options.Handle, width, height, out rowBytes, out size));
            byte[] normalMap = new byte[(long)size.ToUInt64()];
            BumpnormException.Check(Native.bumpnorm_make_normal_map(
                options.Handle, heights, width, height, new IntPtr(width * channels), channels, 8, normalMap,
                new IntPtr((long)rowBytes.ToUInt64()), size));
            return normalMap;
        }

        // The DDS or KTX2 texture of 8-bit heights held in memory.
        public static byte[] EncodeTexture(Options options, byte[] heights, int width, int height, int channels)
        {
            IntPtr bytes;
            UIntPtr size;
            BumpnormException.Check(Native.bumpnorm_encode_texture(
                options.Handle, heights, width, height, new IntPtr(width * channels), channels, 8, out bytes, out size));
            try
            {
                byte[] texture = new byte[(long)size.ToUInt64()];
                Marshal.Copy(bytes, texture, 0, texture.Length);
                return texture;
            }
            finally
            {
                Native.bumpnorm_free(bytes);
            }
        }

        // The check's JSON object, as `bumpnorm --check --json` prints it.
        public static string CheckFile(string path)
        {
            IntPtr json;
            BumpnormException.Check(Native.bumpnorm_check_file(Native.Utf8(path), out json));
            try
            {
                return Native.Utf8(json);
            }
            finally
            {
                Native.bumpnorm_free(json);
            }
        }
    }
}
