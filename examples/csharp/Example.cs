// A normal map of a heightmap file, then an engine's textures of heights
// held in memory, through bumpnorm's C interface from C#:
//
//     mcs -out:example.exe Bumpnorm.cs Example.cs
//     mono example.exe HEIGHTMAP NORMALMAP.png TEXTURE.ktx2
//
// (with LD_LIBRARY_PATH naming libbumpnorm.so's folder when it is not
// installed).

using System;
using System.IO;
using Bumpnorm;

public static class Example
{
    public static int Main(string[] args)
    {
        if (args.Length != 3)
        {
            Console.Error.WriteLine("usage: example.exe HEIGHTMAP NORMALMAP.png TEXTURE.ktx2");
            return 2;
        }
        try
        {
            // A DirectX-style map with the Sobel kernel, as
            // `bumpnorm HEIGHTMAP 2 NORMALMAP --kernel sobel --y-down` makes it.
            using (var options = new Options())
            {
                options.Bumpiness = 2.0;
                options.Kernel = Native.KernelSobel;
                options.YDown = true;
                Library.ConvertFile(options, args[0], args[1]);
            }
            Console.WriteLine("bumpnorm " + Library.Version + " wrote " + args[1]);
            Console.Write(Library.CheckFile(args[1]));

            // Heights an engine holds: rings on a 64 x 64 grey picture.
            const int side = 64;
            var heights = new byte[side * side];
            for (int r = 0; r < side; ++r)
                for (int c = 0; c < side; ++c)
                {
                    double distance = Math.Sqrt((r - 31.5) * (r - 31.5) + (c - 31.5) * (c - 31.5));
                    heights[r * side + c] = (byte)(127.5 + 127 * Math.Cos(distance / 3));
                }
            using (var options = new Options())
            {
                // RGBA8 in the order graphics APIs upload: x, y, z and the height.
                options.Edges = Native.EdgesClamp;
                options.Order = Native.OrderXyz;
                options.AlphaHeight = true;
                byte[] rgba = Library.MakeNormalMap(options, heights, side, side, 1);
                Console.WriteLine("RGBA8 texture: " + rgba.Length + " bytes");

                // A BC5 KTX2 texture with its mip chain (BC5 holds x and y alone).
                options.AlphaHeight = false;
                options.Format = Native.FormatKtx2;
                options.Compression = Native.CompressionBc5;
                byte[] ktx2 = Library.EncodeTexture(options, heights, side, side, 1);
                File.WriteAllBytes(args[2], ktx2);
                Console.WriteLine("KTX2 texture: " + ktx2.Length + " bytes in " + args[2]);
            }

            // A failure is an exception with the library's code and message.
            try
            {
                using (var options = new Options())
                    Library.ConvertFile(options, args[0] + ".missing", args[1] + ".never");
            }
            catch (BumpnormException e)
            {
                Console.WriteLine(e.CodeName + ": " + e.Message);
            }
        }
        catch (BumpnormException e)
        {
            Console.Error.WriteLine(e.Message + " (" + e.CodeName + ")");
            return 1;
        }
        return 0;
    }
}
