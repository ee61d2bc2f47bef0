#include "tavelo_shared/processing/eink_image.h"
