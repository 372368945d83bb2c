/* Makes a DirectX-style normal map of a heightmap with the Sobel kernel
 * through bumpnorm's C interface, then checks it. */
#include <bumpnorm/bumpnorm_c.h>

#include <stdio.h>

int main(int argc, char** argv) {
    bumpnorm_options* options = NULL;
    char* report = NULL;
    int code;
    if (argc != 3) {
        fprintf(stderr, "usage: %s HEIGHTMAP NORMALMAP.png\n", argv[0]);
        return 2;
    }
    code = bumpnorm_options_create(&options);
    if (code == BUMPNORM_OK) code = bumpnorm_options_set_bumpiness(options, 2.0);
    if (code == BUMPNORM_OK) code = bumpnorm_options_set_kernel(options, BUMPNORM_KERNEL_SOBEL);
    if (code == BUMPNORM_OK) code = bumpnorm_options_set_y_down(options, 1);
    if (code == BUMPNORM_OK) code = bumpnorm_convert_file(options, argv[1], argv[2]);
    /* The check as `bumpnorm --check --json` prints it. */
    if (code == BUMPNORM_OK) code = bumpnorm_check_file(argv[2], &report);
    if (code != BUMPNORM_OK) {
        fprintf(stderr, "%s (%s)\n", bumpnorm_last_error(), bumpnorm_error_name(code));
        bumpnorm_options_destroy(options);
        return 1;
    }
    printf("bumpnorm %s wrote %s\n%s", bumpnorm_version(), argv[2], report);
    bumpnorm_free(report);
    bumpnorm_options_destroy(options);
    return 0;
}
