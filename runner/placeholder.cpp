namespace tavelo {}
