#include "physics/physics_world.h"
