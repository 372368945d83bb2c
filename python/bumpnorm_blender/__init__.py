"""bumpnorm for Blender: normal maps of heightmap image textures.

A panel in the shader editor's sidebar (tab bumpnorm) and two operators,
which scripts call too (their poll needs no editor, so `blender -b` runs
them):

    bpy.ops.bumpnorm.bake_normal_map(material="Rock", node="Image Texture",
                                     bumpiness=2.0, kernel="sobel")
    bpy.ops.bumpnorm.bake_material(material="Rock", bumpiness=2.0)

bake_normal_map makes the normal map of one image texture node's image (the
node named, else the active node of the material named, else of the active
object's material) with bumpnorm's options, as a new Non-Color image in an
image texture node wired through a Normal Map node into the shader's Normal
input. An image read from a file is converted from that file, exactly as the
bumpnorm tool converts it, and the normal map is saved next to it as
STEM_normal.png (or packed into the .blend file with save="pack"); a
generated or packed image is converted from its pixels, and its normal map
is packed. bake_material does the same for every heightmap of a material:
each image texture that feeds a Height input (of a Bump or Displacement
node) or whose picture is grey, other than the normal maps made here.

Blender's normal maps have y pointing up the picture, the default; y_down
is for other engines' textures.
"""

import os

import bpy
import numpy as np
from bpy.props import BoolProperty, EnumProperty, FloatProperty, PointerProperty, StringProperty

bl_info = {
    "name": "bumpnorm normal maps",
    "author": "bumpnorm developers",
    "version": (3, 0, 0),
    "blender": (3, 4, 0),
    "location": "Shader Editor > Sidebar > bumpnorm",
    "description": "Tangent-space normal maps of heightmap image textures, made by bumpnorm",
    "category": "Node",
}

# Marks the images made here, so that a batch does not take them for
# heightmaps.
MADE_BY = "bumpnorm_heightmap"

KERNELS = [("central", "Central", "Central differences: the difference of the two neighbours, halved"),
           ("sobel", "Sobel", "The three rows (or columns) around the pixel weighed 1, 2, 1"),
           ("scharr", "Scharr", "The three rows (or columns) around the pixel weighed 3, 10, 3")]
EDGES = [("wrap", "Wrap", "Neighbours past the border are the opposite side: textures that tile"),
         ("clamp", "Clamp", "Neighbours past the border are the border pixel: pictures that do not tile")]
HEIGHTS = [("red", "Red", "The red (or grey) sample"), ("green", "Green", "The green sample"),
           ("blue", "Blue", "The blue sample"), ("alpha", "Alpha", "The alpha sample"),
           ("luma", "Luma", "(2126 R + 7152 G + 722 B + 5000) / 10000"),
           ("max", "Max", "The largest of red, green and blue")]
DEPTHS = [("8", "8 bits", "8 bits per sample"), ("16", "16 bits", "16 bits per sample")]
SAVES = [("file", "Next to the heightmap", "Save STEM_normal.png next to the heightmap's file (packed when the "
          "heightmap has none)"), ("pack", "Packed", "Pack the normal map into the .blend file")]


def _options_properties(cls):
    """The bumpnorm options as properties of a class (an operator or the
    scene's settings), in the module's keywords."""
    annotations = cls.__dict__.get("__annotations__", {})
    annotations.update({
        "bumpiness": FloatProperty(name="Bumpiness", default=1.0, soft_min=0.0, soft_max=16.0,
                                   description="z of the unnormalised normal: larger is flatter"),
        "kernel": EnumProperty(name="Kernel", items=KERNELS, default="central", description="The slope estimate"),
        "edges": EnumProperty(name="Edges", items=EDGES, default="wrap", description="Neighbours past the border"),
        "y_down": BoolProperty(name="Y down", default=False,
                               description="Green holds -y, for engines whose texture y points down (Blender's "
                                           "points up)"),
        "height": EnumProperty(name="Height", items=HEIGHTS, default="red",
                               description="Where the height comes from"),
        "invert": BoolProperty(name="Invert", default=False, description="Dark is high"),
        "dequantize": BoolProperty(name="Dequantize", default=False,
                                   description="Rebuild 8-bit heights without terraces first"),
        "depth": EnumProperty(name="Depth", items=DEPTHS, default="8", description="Bits per output sample"),
        "save": EnumProperty(name="Save", items=SAVES, default="file", description="Where the normal map goes"),
    })
    cls.__annotations__ = annotations
    return cls


OPTION_NAMES = ("bumpiness", "kernel", "edges", "y_down", "height", "invert", "dequantize", "depth", "save")


def _bumpnorm():
    import bumpnorm
    return bumpnorm


def _keywords(source):
    """The module's keywords of an operator's or the settings' options."""
    return {"bumpiness": float(source.bumpiness), "kernel": source.kernel, "edges": source.edges,
            "y_down": bool(source.y_down), "height": source.height, "invert": bool(source.invert),
            "dequantize": bool(source.dequantize), "depth": int(source.depth)}


def _material(context, name):
    if name:
        material = bpy.data.materials.get(name)
        if material is None:
            raise LookupError(f"no material named '{name}'")
        return material
    material = getattr(context, "material", None)
    if material is None and getattr(context, "object", None) is not None:
        material = context.object.active_material
    if material is None:
        raise LookupError("no material: name one, or select an object with a material")
    return material


def _image_node(material, name):
    if material.node_tree is None:
        raise LookupError(f"material '{material.name}' has no nodes")
    node = material.node_tree.nodes.get(name) if name else material.node_tree.nodes.active
    if node is None:
        raise LookupError(f"no node named '{name}' in material '{material.name}'" if name
                          else f"material '{material.name}' has no active node: select an image texture")
    if node.bl_idname != "ShaderNodeTexImage" or node.image is None:
        raise LookupError(f"node '{node.name}' of material '{material.name}' is not an image texture with an image")
    return node


def _file_of(image):
    """The heightmap's file on disk, when the image is that file unchanged."""
    if image.source != "FILE" or image.packed_file is not None or image.is_dirty or not image.filepath:
        return None
    path = bpy.path.abspath(image.filepath, library=image.library)
    return os.path.normpath(path) if os.path.isfile(path) else None


def image_heights(image):
    """An image's pixels as heights, top row first: uint8 for byte images
    (the stored bytes), float32 for float images (Blender's pixels, a value v
    counting as 255 v)."""
    width, height = image.size
    pixels = np.empty(width * height * image.channels, np.float32)
    image.pixels.foreach_get(pixels)
    pixels = pixels.reshape(height, width, image.channels)[::-1]
    if image.is_float:
        return np.ascontiguousarray(pixels)
    return np.round(pixels * 255.0).astype(np.uint8)


def _set_pixels(image, normal):
    """Fills an image of the normal map's size from its x, y, z samples."""
    top = 65535.0 if normal.dtype == np.uint16 else 255.0
    height, width = normal.shape[:2]
    pixels = np.ones((height, width, 4), np.float32)
    pixels[:, :, :3] = normal[:, :, :3] / np.float32(top)
    image.pixels.foreach_set(pixels[::-1].ravel())


def _output_path(source, suffix="_normal"):
    folder, name = os.path.split(source)
    return os.path.join(folder, os.path.splitext(name)[0] + suffix + ".png")


def _new_image(name, normal):
    image = bpy.data.images.new(name, normal.shape[1], normal.shape[0], alpha=False,
                                float_buffer=normal.dtype == np.uint16)
    _set_pixels(image, normal)
    return image


def make_normal_image(heightmap, options, save):
    """The normal map of a heightmap image as a new image (Non-Color)."""
    bumpnorm = _bumpnorm()
    source = _file_of(heightmap)
    stem = os.path.splitext(heightmap.name)[0] + "_normal"
    if source is not None and save == "file":
        output = _output_path(source)
        bumpnorm.convert(source, output, **options)
        image = bpy.data.images.load(output, check_existing=True)
        image.reload()
    else:
        if source is not None:
            heights = bumpnorm.read_heightmap(source)
        else:
            heights = image_heights(heightmap)
        image = _new_image(stem, bumpnorm.normal_map(heights, **options))
        image.pack()
    image.colorspace_settings.name = "Non-Color"
    image[MADE_BY] = heightmap.name
    return image


def _normal_input(tree, start):
    """The shader input the normal map goes to: the first free Normal input
    downstream of the heightmap's node, else of any BSDF in the tree."""
    seen, pending = set(), [start]
    while pending:
        node = pending.pop(0)
        if node.name in seen:
            continue
        seen.add(node.name)
        normal = node.inputs.get("Normal") if node is not start else None
        if normal is not None and node.bl_idname.startswith("ShaderNodeBsdf"):
            return normal
        for output in node.outputs:
            pending.extend(link.to_node for link in output.links)
    for node in tree.nodes:
        if node.bl_idname.startswith("ShaderNodeBsdf") and "Normal" in node.inputs:
            return node.inputs["Normal"]
    return None


def wire_normal_map(material, height_node, image):
    """An image texture of the normal map and a Normal Map node beside the
    heightmap's node, wired into the shader's Normal input; or the image
    texture of the heightmap's last normal map, given the new image."""
    tree = material.node_tree
    for node in tree.nodes:
        # Made again: the normal map's node of the last time takes the new
        # image, its wiring as it is.
        if node.bl_idname == "ShaderNodeTexImage" and node.image is not None and \
                node.image.get(MADE_BY) == height_node.image.name and node.image is not image:
            node.image = image
            return node, None
    texture = tree.nodes.new("ShaderNodeTexImage")
    texture.image = image
    texture.label = image.name
    texture.location = (height_node.location.x, height_node.location.y - 300)
    mapping = tree.nodes.new("ShaderNodeNormalMap")
    mapping.space = "TANGENT"
    mapping.location = (texture.location.x + 300, texture.location.y)
    tree.links.new(texture.outputs["Color"], mapping.inputs["Color"])
    target = _normal_input(tree, height_node)
    if target is not None:
        tree.links.new(mapping.outputs["Normal"], target)
    return texture, mapping


def is_heightmap(node):
    """An image texture whose image is a heightmap: it feeds a Height input,
    or its picture is grey; never a normal map made here."""
    if node.bl_idname != "ShaderNodeTexImage" or node.image is None or MADE_BY in node.image:
        return False
    for output in node.outputs:
        for link in output.links:
            if link.to_socket.name == "Height":
                return True
    if node.image.size[0] == 0 or node.image.size[1] == 0:
        return False
    pixels = image_heights(node.image)
    return bool(np.array_equal(pixels[:, :, 0], pixels[:, :, 1]) and np.array_equal(pixels[:, :, 1], pixels[:, :, 2]))


def _failed(operator, error):
    operator.report({"ERROR"}, str(error))
    return {"CANCELLED"}


@_options_properties
class BUMPNORM_OT_bake_normal_map(bpy.types.Operator):
    """Make the normal map of the selected image texture (a heightmap) with bumpnorm"""

    bl_idname = "bumpnorm.bake_normal_map"
    bl_label = "Make Normal Map"
    bl_options = {"REGISTER", "UNDO"}

    material: StringProperty(name="Material", description="The material (default: the active object's)")
    node: StringProperty(name="Node", description="The image texture node (default: the active node)")

    @classmethod
    def poll(cls, context):
        return True

    def execute(self, context):
        bumpnorm = _bumpnorm()
        try:
            material = _material(context, self.material)
            node = _image_node(material, self.node)
            image = make_normal_image(node.image, _keywords(self), self.save)
        except (LookupError, bumpnorm.Error, RuntimeError) as error:
            return _failed(self, error)
        wire_normal_map(material, node, image)
        self.report({"INFO"}, f"bumpnorm: made '{image.name}' from '{node.image.name}'")
        return {"FINISHED"}


@_options_properties
class BUMPNORM_OT_bake_material(bpy.types.Operator):
    """Make the normal map of every heightmap image texture of the material with bumpnorm"""

    bl_idname = "bumpnorm.bake_material"
    bl_label = "Make Normal Maps of Material"
    bl_options = {"REGISTER", "UNDO"}

    material: StringProperty(name="Material", description="The material (default: the active object's)")

    @classmethod
    def poll(cls, context):
        return True

    def execute(self, context):
        bumpnorm = _bumpnorm()
        try:
            material = _material(context, self.material)
            if material.node_tree is None:
                raise LookupError(f"material '{material.name}' has no nodes")
        except LookupError as error:
            return _failed(self, error)
        nodes = [node for node in material.node_tree.nodes if is_heightmap(node)]
        made, failed = 0, []
        for node in nodes:
            try:
                image = make_normal_image(node.image, _keywords(self), self.save)
            except (bumpnorm.Error, RuntimeError) as error:
                failed.append(f"{node.name}: {error}")
                continue
            wire_normal_map(material, node, image)
            made += 1
        for failure in failed:
            self.report({"WARNING"}, failure)
        self.report({"INFO"}, f"bumpnorm: made {made} of {len(nodes)} normal maps")
        return {"FINISHED"} if not failed else {"CANCELLED"}


@_options_properties
class BumpnormSettings(bpy.types.PropertyGroup):
    """The options the panel's buttons run the operators with."""


class BUMPNORM_PT_panel(bpy.types.Panel):
    bl_label = "bumpnorm"
    bl_space_type = "NODE_EDITOR"
    bl_region_type = "UI"
    bl_category = "bumpnorm"

    @classmethod
    def poll(cls, context):
        return getattr(context.space_data, "tree_type", None) == "ShaderNodeTree"

    def draw(self, context):
        settings = context.scene.bumpnorm
        layout = self.layout
        for name in OPTION_NAMES:
            layout.prop(settings, name)
        for operator in ("bumpnorm.bake_normal_map", "bumpnorm.bake_material"):
            button = layout.operator(operator)
            for name in OPTION_NAMES:
                setattr(button, name, getattr(settings, name))


CLASSES = (BumpnormSettings, BUMPNORM_OT_bake_normal_map, BUMPNORM_OT_bake_material, BUMPNORM_PT_panel)


def register():
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Scene.bumpnorm = PointerProperty(type=BumpnormSettings)


def unregister():
    del bpy.types.Scene.bumpnorm
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
